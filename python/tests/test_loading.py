"""Where the library is loaded from, in a fresh interpreter each time: the
path in KAVRO_LIBRARY alone when it is set, else the package's own folder,
then the system's search path; and the demo, python -m kavro."""

from __future__ import annotations

import ctypes.util
import os
import pathlib
import shutil
import subprocess
import sys
from typing import Callable, Dict, List

import pytest

import kavro
from conftest import LIBRARY, PACKAGE_DIR, SIM, Sim, run_python

# What was loaded: the module's file, the library's path as loaded, the
# version, and the library file the process has mapped (the one really in
# use, whatever the name).
SHOW = """
import kavro
print(kavro.__file__)
print(kavro.lib.path)
print(kavro.version())
mapped = {line.split(None, 5)[-1].strip() for line in open("/proc/self/maps")}
print(*sorted(m for m in mapped if "kavro" in m.rsplit("/", 1)[-1].lower()))
"""


def shown(out: str) -> List[str]:
    """SHOW's four lines: module file, library path, version, mapped file."""
    return out.split("\n")[:4]


def clean_env(**extra: str) -> Dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("KAVRO_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH", "KAVRO_SIM")}
    env.update(extra)
    return env


@pytest.fixture
def package_copy(tmp_path: pathlib.Path) -> pathlib.Path:
    """A copy of the package alone, in a folder of its own."""
    shutil.copytree(PACKAGE_DIR / "kavro", tmp_path / "kavro",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    return tmp_path


def test_the_build_tree_is_under_test(tmp_path: pathlib.Path) -> None:
    # These tests load the source tree's package and the built library, here
    # and in a child started from elsewhere, whatever copies are installed.
    r = run_python(SHOW, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    assert shown(r.stdout) == [str(PACKAGE_DIR / "kavro" / "__init__.py"), LIBRARY,
                               "Kavro_DLL_V3.05", os.path.realpath(LIBRARY)]
    assert pathlib.Path(kavro.__file__) == PACKAGE_DIR / "kavro" / "__init__.py"
    assert kavro.lib.path == LIBRARY


def test_kavro_library_is_used(tmp_path: pathlib.Path, package_copy: pathlib.Path) -> None:
    # Under another name, so that nothing but the variable can find it.
    renamed = tmp_path / "renamed-kavro.so"
    shutil.copy(LIBRARY, renamed)
    r = run_python(SHOW, env=clean_env(KAVRO_LIBRARY=str(renamed)), cwd=str(package_copy))
    assert r.returncode == 0, r.stderr
    assert shown(r.stdout)[1:] == [str(renamed), "Kavro_DLL_V3.05", str(renamed)]


def test_package_folder_is_first_without_kavro_library(package_copy: pathlib.Path) -> None:
    inside = package_copy / "kavro" / "libKavro_DLL.so.3"
    shutil.copy(LIBRARY, inside)
    libdir = os.path.dirname(os.path.realpath(LIBRARY))
    r = run_python(SHOW, env=clean_env(LD_LIBRARY_PATH=libdir), cwd=str(package_copy))
    assert r.returncode == 0, r.stderr
    assert shown(r.stdout)[1:] == [str(inside), "Kavro_DLL_V3.05", str(inside)]


def test_system_search_path_is_last(package_copy: pathlib.Path) -> None:
    libdir = os.path.dirname(os.path.realpath(LIBRARY))
    r = run_python(SHOW, env=clean_env(LD_LIBRARY_PATH=libdir), cwd=str(package_copy))
    assert r.returncode == 0, r.stderr
    assert shown(r.stdout)[1:] == ["libKavro_DLL.so.3", "Kavro_DLL_V3.05",
                                   os.path.realpath(LIBRARY)]


def _text_file(tmp_path: pathlib.Path) -> str:
    (tmp_path / "notes.so").write_text("not a library\n" * 100)
    return str(tmp_path / "notes.so")


def _libm(tmp_path: pathlib.Path) -> str:
    found = ctypes.util.find_library("m")
    assert found
    return found


# KAVRO_LIBRARY's value, and the system's or the loader's reason it does not load.
@pytest.mark.parametrize("value, reason", [
    (lambda t: str(t / "nowhere.so"), "cannot open shared object file: No such file or directory"),
    (_text_file, "invalid ELF header"),
    (lambda t: str(t), "Is a directory"),
    (_libm, "not the Kavro library"),
], ids=["missing", "not a library", "a folder", "another library"])
def test_a_kavro_library_that_does_not_load_is_not_replaced(
        tmp_path: pathlib.Path, package_copy: pathlib.Path,
        value: Callable[[pathlib.Path], str], reason: str) -> None:
    # A working copy in the package's folder and on the search path: neither
    # may stand in for the one named.
    shutil.copy(LIBRARY, package_copy / "kavro" / "libKavro_DLL.so.3")
    path = value(tmp_path)
    libdir = os.path.dirname(os.path.realpath(LIBRARY))
    r = run_python(SHOW, env=clean_env(KAVRO_LIBRARY=path, LD_LIBRARY_PATH=libdir),
                   cwd=str(package_copy))
    assert r.returncode != 0 and r.stdout == "", r.stdout
    assert "ImportError: kavro: cannot load the Kavro_DLL library named by KAVRO_LIBRARY" \
        in r.stderr
    assert f"KAVRO_LIBRARY: {path}: " in r.stderr and reason in r.stderr, r.stderr
    for elsewhere in ("package folder", "system search path"):
        assert elsewhere not in r.stderr, r.stderr


def test_nothing_loads(package_copy: pathlib.Path) -> None:
    if ctypes.util.find_library("Kavro_DLL"):
        pytest.skip("a Kavro_DLL is installed on this system's search path")
    r = run_python("import kavro", env=clean_env(), cwd=str(package_copy))
    assert r.returncode != 0
    message = r.stderr
    assert "ImportError: kavro: cannot load the Kavro_DLL library; tried, in order:" in message
    for tried in [f"package folder: {package_copy / 'kavro' / 'libKavro_DLL.so.3'}: no such file",
                  "system search path: libKavro_DLL.so.3:", "system search path: libKavro_DLL.so:"]:
        assert tried in message, (tried, message)


def test_demo_against_a_port(sim: Sim) -> None:
    r = subprocess.run([sys.executable, "-m", "kavro", "--port", sim.path], capture_output=True,
                       text=True, timeout=120, cwd=str(PACKAGE_DIR))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "library version: Kavro_DLL_V3.05" in r.stdout
    assert r.stdout.count(": KV_OK\n") == 8
    assert 'text: "KAVRO-SIM  V1.00"' in r.stdout
    assert "8. ask for the unit's address" in r.stdout


@pytest.mark.parametrize("how", ["KAVRO_SIM", "next to the library", "nowhere"])
def test_demo_starts_a_simulated_unit(tmp_path: pathlib.Path, how: str) -> None:
    # A PATH with no kavro-sim on it, whatever is installed.
    empty = tmp_path / "empty-path"
    empty.mkdir()
    env = clean_env(KAVRO_LIBRARY=LIBRARY, PATH=str(empty))
    if how == "KAVRO_SIM":
        env["KAVRO_SIM"] = SIM
    elif how == "nowhere":
        # A library in a folder with no kavro-sim beside it.
        alone = tmp_path / "lib" / "libKavro_DLL.so"
        alone.parent.mkdir()
        shutil.copy(LIBRARY, alone)
        env["KAVRO_LIBRARY"] = str(alone)
    r = subprocess.run([sys.executable, "-m", "kavro"], capture_output=True, text=True,
                       timeout=120, cwd=str(PACKAGE_DIR), env=env)
    if how == "nowhere":
        assert r.returncode == 2
        assert "no --port given and no kavro-sim found" in r.stderr
        assert str(tmp_path / "bin" / "kavro-sim") in r.stderr
        return
    assert r.returncode == 0, r.stdout + r.stderr
    assert "using the simulated unit" in r.stderr
    # The simulated unit starts disabled: the state before and after the card cycle.
    assert "data: 31 30 30 30 33 30" in r.stdout and "data: 33 31 30 30 33 31" in r.stdout
    assert r.stdout.count(": KV_OK\n") == 8


@pytest.mark.parametrize("reader", ["gone before the start", "head -3"])
def test_demo_ends_quietly_when_its_reader_goes(sim: Sim, reader: str) -> None:
    if reader == "head -3":
        r = subprocess.run(["bash", "-c", 'set -o pipefail; "$0" -m kavro --port "$1" | head -3',
                            sys.executable, sim.path], capture_output=True, text=True,
                           timeout=120, cwd=str(PACKAGE_DIR))
        assert r.stdout.count("\n") == 3 and r.stdout.startswith("library: "), r.stdout
        # All written before head left (0), or not (141): quiet either way.
        assert r.returncode in (0, 141), r.stderr
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.Popen([sys.executable, "-m", "kavro", "--port", sim.path],
                                stdout=write_end, stderr=subprocess.PIPE, text=True,
                                cwd=str(PACKAGE_DIR))
        os.close(write_end)
        _, stderr = proc.communicate(timeout=120)
        r = subprocess.CompletedProcess(proc.args, proc.returncode, "", stderr)
        assert r.returncode == 141, r.stderr
    assert r.stderr == ""


def test_demo_port_error() -> None:
    r = subprocess.run([sys.executable, "-m", "kavro", "--port", "/dev/kavro-missing"],
                       capture_output=True, text=True, timeout=60, cwd=str(PACKAGE_DIR))
    assert r.returncode == 2
    assert "cannot open /dev/kavro-missing: No such file or directory" in r.stderr
