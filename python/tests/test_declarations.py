"""The binding's declarations against the library's own tables: the catalogue
printed by kavro_catalogue_json, the export list and the public header."""

from __future__ import annotations

import ctypes
import inspect
import re
from typing import Any, Dict

import kavro
from kavro import unit as kunit
from conftest import ROOT


def header_defines() -> Dict[str, int]:
    text = (ROOT / "include" / "Kavro_DLL.h").read_text()
    return {m[1]: int(m[2]) for m in re.finditer(r"#define (KV_\w+) \(?(-?\d+)\)?", text)}


def test_result_enum_is_the_library_table(catalogue: Dict[str, Any]) -> None:
    library = {r["name"]: r["code"] for r in catalogue["results"]}
    assert {m.name: m.value for m in kavro.Result} == library
    # The header's KV_ macros are the values of the same table.
    defines = header_defines()
    assert all(defines[name] == code for name, code in library.items())


def test_result_names() -> None:
    cases = [(0, "KV_OK"), (-1, "KV_ERR_PROTOCOL"), (20, "KV_ERR_BCC"), (-200, "KV_ERR_PARAM"),
             (-105, "KV_ERR_CLOSE"), (1, "UNIT_CODE"), (0x44, "UNIT_CODE"), (255, "UNIT_CODE"),
             (256, "UNKNOWN"), (-2, "UNKNOWN")]
    assert [(c, kavro.result_name(c)) for c, _ in cases] == cases


def test_commands_are_the_catalogue(catalogue: Dict[str, Any]) -> None:
    library = {c["export"]: c for c in catalogue["commands"]}
    ours = {c.export: c for c in kavro.COMMANDS}
    assert set(ours) == set(library)
    for export, c in ours.items():
        lc = library[export]
        assert (c.param, c.takes_address, c.data_size) == (
            lc["param"], lc["takesAddress"], lc["dataSize"]), export
        method = getattr(kavro.Unit, c.method)
        # Address-taking commands get it from the Unit; the rest of the
        # signature is what the shape needs.
        params = list(inspect.signature(method).parameters)[1:]
        expected = {"fixed": 0, "byte": 1, "rate": 1, "new-address": 1, "init-bytes": 3}
        assert len(params) == expected[c.param], (export, params)
    # Every public method of Unit that is not about the port is a command.
    public = {n for n, v in vars(kavro.Unit).items() if callable(v) and not n.startswith("_")}
    assert public - {"close"} == {c.method for c in kavro.COMMANDS}


# What follows a command's frame text, per parameter shape: in the public
# header's comments (text "CP1". / text "EN" p.) and in the Unit methods'
# docstrings ((CP1) / (EN and the parameter byte ...).
HEADER_TAIL = {"fixed": r"[.,]", "byte": r" p\.", "rate": " and the rate digit",
               "new-address": " and the new address", "init-bytes": ", the address"}
DOC_TAIL = {"fixed": r"\)", "byte": " and the parameter byte", "rate": " and the rate digit",
            "new-address": " and the new address", "init-bytes": ", the address"}


def test_documented_frame_texts_are_the_catalogue_s(catalogue: Dict[str, Any]) -> None:
    header = (ROOT / "include" / "Kavro_DLL.h").read_text()
    comments = {}
    for m in re.finditer(r"/\*((?:(?!\*/).)*)\*/\s*KAVRO_EXPORT\s+\w+\s+KAVRO_CALL\s+(\w+)\(",
                         header, re.S):
        comments[m[2]] = " ".join(re.sub(r"\n\s*\*", " ", m[1]).split())
    methods = {c.export: c.method for c in kavro.COMMANDS}
    for c in catalogue["commands"]:
        # The letters, then the fixed byte where the shape sends it.
        sent_fixed = c["param"] in ("fixed", "new-address", "init-bytes")
        frame = c["letters"] + (c["fixed"] if sent_fixed else "")
        comment = comments.get(c["export"], "")
        assert re.search(re.escape(f'text "{frame}"') + HEADER_TAIL[c["param"]], comment), (
            c["export"], frame, comment)
        doc = " ".join((inspect.getdoc(getattr(kavro.Unit, methods[c["export"]])) or "").split())
        assert re.search(re.escape(f"({frame}") + DOC_TAIL[c["param"]], doc), (
            methods[c["export"]], frame, doc)


def test_rates_and_sizes_are_the_library_s(catalogue: Dict[str, Any]) -> None:
    assert list(kavro.RATES) == [r["baud"] for r in catalogue["rates"]]
    assert kunit.TRACE_SIZE == catalogue["traceSizeMax"]
    assert all(c["traceSize"] <= kunit.TRACE_SIZE for c in catalogue["commands"])
    defines = header_defines()
    assert (kunit.STATE_SIZE, kunit.RESET_INFO_SIZE, kunit.ADDRESS_SIZE, kunit.VERSION_SIZE,
            kavro.MAX_ADDRESS) == (defines["KV_STATE_SIZE"], defines["KV_RESET_INFO_SIZE"],
                                   defines["KV_ADDRESS_SIZE"], defines["KV_VERSION_SIZE"],
                                   defines["KV_MAX_ADDRESS"])


def test_exports_are_the_export_list() -> None:
    # "Kavro_QueryState@16": the name and the bytes of its arguments on the
    # 32-bit stdcall stack, where every argument takes four bytes.
    listed = {}
    for line in (ROOT / "src" / "api" / "exports.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, size = line.split("@")
            listed[name] = int(size)
    assert len(listed) == 17
    assert set(kavro.lib.EXPORTS) == set(listed)
    for name, (restype, argtypes) in kavro.lib.EXPORTS.items():
        assert 4 * len(argtypes) == listed[name], name
        fn = getattr(kavro.lib, name)
        assert fn.restype is restype and fn.argtypes == list(argtypes), name
    # The open operations hand back a pointer, everything else an int.
    handles = {n for n, (r, _) in kavro.lib.EXPORTS.items() if r is ctypes.c_void_p}
    assert handles == {"Kavro_CommOpen", "Kavro_CommOpenWithBaud"}


def test_versions() -> None:
    assert kavro.version() == "Kavro_DLL_V3.05"
    # The package's version is the project's.
    project = re.search(r"project\(Kavro VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    assert project and kavro.__version__ == project[1]
