"""Where the library is loaded from, in a fresh interpreter each time: the
path in KAVRO_LIBRARY, the package's own folder, the system's search path;
and the demo, python -m kavro."""

from __future__ import annotations

import ctypes.util
import os
import pathlib
import shutil
import subprocess
import sys
from typing import Callable, Dict

import pytest

from conftest import LIBRARY, PACKAGE_DIR, SIM, Sim, run_python

SHOW = "import kavro; print(kavro.lib.path); print(kavro.version())"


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


def test_kavro_library_is_used(tmp_path: pathlib.Path, package_copy: pathlib.Path) -> None:
    # Under another name, so that nothing but the variable can find it.
    renamed = tmp_path / "renamed-kavro.so"
    shutil.copy(LIBRARY, renamed)
    r = run_python(SHOW, env=clean_env(KAVRO_LIBRARY=str(renamed)), cwd=str(package_copy))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == [str(renamed), "Kavro_DLL_V3.05"]


def test_package_folder_is_next(tmp_path: pathlib.Path, package_copy: pathlib.Path) -> None:
    inside = package_copy / "kavro" / "libKavro_DLL.so.3"
    shutil.copy(LIBRARY, inside)
    # A KAVRO_LIBRARY that does not load is passed over for the package's copy.
    r = run_python(SHOW, env=clean_env(KAVRO_LIBRARY=str(tmp_path / "nowhere.so")),
                   cwd=str(package_copy))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == [str(inside), "Kavro_DLL_V3.05"]


def test_system_search_path_is_last(package_copy: pathlib.Path) -> None:
    libdir = os.path.dirname(os.path.realpath(LIBRARY))
    r = run_python(SHOW, env=clean_env(LD_LIBRARY_PATH=libdir), cwd=str(package_copy))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["libKavro_DLL.so.3", "Kavro_DLL_V3.05"]


def test_nothing_loads(tmp_path: pathlib.Path, package_copy: pathlib.Path) -> None:
    if ctypes.util.find_library("Kavro_DLL"):
        pytest.skip("a Kavro_DLL is installed on this system's search path")
    # A library that loads but is not this one counts as not found.
    libm = ctypes.util.find_library("m")
    assert libm
    bogus = tmp_path / "bogus.so"
    for env_value, reason in [(str(bogus), "cannot open shared object file"),
                              (libm, "not the Kavro library")]:
        r = run_python("import kavro", env=clean_env(KAVRO_LIBRARY=env_value),
                       cwd=str(package_copy))
        assert r.returncode != 0
        message = r.stderr
        assert "ImportError: kavro: cannot load the Kavro_DLL library" in message
        for tried in [f"KAVRO_LIBRARY: {env_value}: ", reason,
                      f"package folder: {package_copy / 'kavro' / 'libKavro_DLL.so.3'}: no such file",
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
    env = clean_env(KAVRO_LIBRARY=LIBRARY, PATH="/usr/bin:/bin")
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


def test_demo_port_error() -> None:
    r = subprocess.run([sys.executable, "-m", "kavro", "--port", "/dev/kavro-missing"],
                       capture_output=True, text=True, timeout=60, cwd=str(PACKAGE_DIR))
    assert r.returncode == 2
    assert "cannot open /dev/kavro-missing: No such file or directory" in r.stderr
