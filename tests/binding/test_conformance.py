"""The module against a reference that cffi's own generator builds from the same
declarations: the same names, values and types, and the same outcome for the same calls.

The generator's module differs in ways that are why we do not ship it (it records the
enumeration as unsigned when compiled as C, keeps the heap copy of a long path when a later
argument fails, cuts a path short at a NUL and reads a list of characters past its end);
those are not compared here."""

import importlib.util
import os
import sys

import pytest

import cases

CODES = cases.CODES
TYPE_NAMES = [name for name, _, _ in cases.TYPE_NAMES] + ["enum CaptureScreenshotError"]

DECLARATIONS = """
typedef enum CaptureScreenshotError {
    %s
} CaptureScreenshotError;
typedef wchar_t TCHAR;
typedef wchar_t TBYTE;
typedef const TCHAR *LPCTSTR;
typedef const TCHAR *PCTSTR;
typedef TCHAR *LPTSTR;
typedef TCHAR *PTSTR;
typedef TCHAR *PTCHAR;
typedef TBYTE *PTBYTE;
CaptureScreenshotError CaptureScreenshot(LPCTSTR path, int left, int top, int right, int bottom);
""" % ",\n    ".join(CODES)


@pytest.fixture(scope="module")
def reference(module, tmp_path_factory):
    import cffi
    folder = tmp_path_factory.mktemp("reference")
    library = os.environ["CAPTURE_REFERENCE_LIBRARY"]
    builder = cffi.FFI()
    builder.cdef(DECLARATIONS)
    builder.set_source(
        "_CaptureScreenshot", '#include <assert.h>\n#include "capture/capture_screenshot.h"',
        include_dirs=[os.environ["CAPTURE_SOURCE_DIR"]], extra_objects=[library],
        extra_link_args=["-Wl,-rpath," + os.path.dirname(library)])
    built = builder.compile(tmpdir=str(folder), verbose=False)
    # Loaded under the same name, then our module is put back where imports find it.
    saved = {name: value for name, value in sys.modules.items()
             if name.split(".")[0] == "_CaptureScreenshot"}
    try:
        location = importlib.util.spec_from_file_location("_CaptureScreenshot", built)
        loaded = importlib.util.module_from_spec(location)
        location.loader.exec_module(loaded)
    finally:
        for name in [n for n in sys.modules if n.split(".")[0] == "_CaptureScreenshot"]:
            del sys.modules[name]
        sys.modules.update(saved)
    assert loaded is not module and loaded.__file__ != module.__file__
    return loaded


def describe_type(ffi, name):
    ctype = ffi.typeof(name)
    described = {"cname": ctype.cname, "kind": ctype.kind, "size": ffi.sizeof(ctype),
                 "align": ffi.alignof(ctype), "declared": ffi.getctype(name, "x")}
    if ctype.kind == "pointer":
        described["item"] = ctype.item.cname
    if ctype.kind == "enum":
        described["elements"] = ctype.elements
        described["positive cast"] = repr(ffi.cast(ctype, 3))
    return described


def test_the_same_names_values_and_types(module, reference):
    ours, theirs = module, reference
    assert dir(ours.lib) == dir(theirs.lib)
    for name in CODES:
        assert getattr(ours.lib, name) == getattr(theirs.lib, name), name
        assert type(getattr(ours.lib, name)) is type(getattr(theirs.lib, name)), name
    for name in TYPE_NAMES:
        assert describe_type(ours.ffi, name) == describe_type(theirs.ffi, name), name
    function = {m: m.ffi.typeof(m.lib.CaptureScreenshot).cname for m in (ours, theirs)}
    assert function[ours] == function[theirs]
    direct = {m: m.ffi.typeof(m.ffi.addressof(m.lib, "CaptureScreenshot")).cname
              for m in (ours, theirs)}
    assert direct[ours] == direct[theirs]
    for attribute in ("__name__", "__doc__"):
        assert getattr(ours.lib.CaptureScreenshot, attribute) == \
            getattr(theirs.lib.CaptureScreenshot, attribute)


def call_cases():
    ok = (0, 0, 6, 4)
    yield "region", ("shot.bmp",) + ok, {}
    yield "odd region", ("odd.bmp", 3, 5, 10, 6), {}
    yield "minus one", ("edge.bmp", -1, -1, 2, 2), {}
    yield "empty", ("empty.bmp", 0, 0, 0, 4), {}
    yield "extremes", ("huge.bmp", -2**31, -2**31, 2**31 - 1, 2**31 - 1), {}
    yield "missing folder", ("missing/x.bmp",) + ok, {}
    yield "159 characters", ("a" * 155 + ".bmp",) + ok, {}
    yield "160 characters", ("b" * 156 + ".bmp",) + ok, {}
    yield "long failing", ("c" * 100000,) + ok, {}
    yield "four arguments", ("four.bmp", 0, 0, 6), {}
    yield "six arguments", ("six.bmp",) + ok + (1,), {}
    yield "keyword", ("kw.bmp",) + ok, {"extra": 1}
    yield "number path", (5,) + ok, {}
    yield "bytes path", (b"bytes.bmp",) + ok, {}
    yield "overflow", ("o.bmp", 0, 0, 2**31, 4), {}
    yield "underflow", ("u.bmp", -2**31 - 1, 0, 6, 4), {}
    yield "float", ("f.bmp", 0, 0.5, 6, 4), {}
    yield "string coordinate", ("s.bmp", 0, 0, 6, "4"), {}
    yield "long then bad", ("d" * 1000, 0, 0, 6, None), {}


def outcome(module, folder, function, args, kwargs):
    folder.mkdir()
    os.chdir(folder)
    try:
        result = function(*args, **kwargs)
    except Exception as error:  # the error itself is compared
        return "error", type(error).__name__, str(error)
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(name, "rb") as file:
            files[name] = file.read()
    return "code", type(result).__name__, int(result), files


@pytest.mark.parametrize("label, args, kwargs", list(call_cases()),
                         ids=[case[0] for case in call_cases()])
def test_the_same_outcome_for_the_same_call(module, reference, x_server, tmp_path,
                                            label, args, kwargs):
    ours = outcome(module, tmp_path / "ours", module.lib.CaptureScreenshot, args, kwargs)
    theirs = outcome(reference, tmp_path / "theirs", reference.lib.CaptureScreenshot,
                     args, kwargs)
    assert ours == theirs
    if not kwargs and len(args) == 5:
        direct = outcome(module, tmp_path / "direct",
                         module.ffi.addressof(module.lib, "CaptureScreenshot"), args, kwargs)
        direct_theirs = outcome(reference, tmp_path / "direct-theirs",
                                reference.ffi.addressof(reference.lib, "CaptureScreenshot"),
                                args, kwargs)
        assert direct == direct_theirs
