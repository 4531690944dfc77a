"""What the module publishes: its one export, the constants, the type names, and how it
loads with the cffi runtime of the interpreter running it."""

import os
import subprocess
import sys
import textwrap

import pytest

import cases
import support

CODES = cases.CODES


def test_exports_only_its_initialisation_entry():
    path = os.environ["CAPTURE_MODULE_FILE"]
    listing = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                             capture_output=True, text=True,
                             env=support.environment_without_preload()).stdout
    names = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert names == ["PyInit__CaptureScreenshot"]


def test_loads_with_this_interpreters_own_runtime(module):
    import _cffi_backend
    assert _cffi_backend.__version__ == os.environ["CAPTURE_EXPECTED_BACKEND"]
    assert module.__file__ == os.environ["CAPTURE_MODULE_FILE"]
    assert module.__name__ == "_CaptureScreenshot"


def test_without_the_runtime_import_fails_and_leaves_no_module():
    # -S leaves out the site folders, where every cffi runtime of this machine lives; the
    # module's own folder is put back by hand.
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {support.module_dir()!r})
        try:
            import _CaptureScreenshot
        except ImportError as error:
            print(type(error).__name__, error.name, '_CaptureScreenshot' in sys.modules)
        else:
            print('imported')
    """)
    run = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["ModuleNotFoundError", "_cffi_backend", "False"]


def test_codes_are_the_integers_0_to_11_in_step_order(module):
    lib = module.lib
    assert [getattr(lib, name) for name in CODES] == list(range(12))
    assert all(type(getattr(lib, name)) is int for name in CODES)
    assert sorted(dir(lib)) == sorted(CODES + ["CaptureScreenshot"])


@pytest.mark.parametrize("name, kind, same_as", cases.TYPE_NAMES,
                         ids=[case[0] for case in cases.TYPE_NAMES])
def test_type_names_make_the_wide_choice(module, name, kind, same_as):
    ffi = module.ffi
    ctype = ffi.typeof(name)
    assert ctype.kind == kind
    assert ctype is ffi.typeof(same_as)
    if kind == "pointer":
        assert ctype.item is ffi.typeof("wchar_t")
    assert ffi.sizeof(name) == ffi.sizeof(ctype)


def test_the_enumeration_has_the_twelve_codes(module):
    ffi = module.ffi
    ctype = ffi.typeof("CaptureScreenshotError")
    assert ctype is ffi.typeof("enum CaptureScreenshotError")
    assert ctype.kind == "enum"
    assert ctype.cname == "enum CaptureScreenshotError"
    assert ctype.elements == dict(enumerate(CODES))
    assert ffi.sizeof(ctype) == 4
    # Signed 32 bits: a negative value stays negative, and 2**31 does not fit.
    assert int(ffi.cast(ctype, -1)) == -1
    assert int(ffi.cast(ctype, 2**31)) == -2**31
    assert ffi.string(ffi.cast(ctype, 8)) == "CreateFileError"


def test_the_function_has_the_routines_signature(module):
    ffi, lib = module.ffi, module.lib
    ctype = ffi.typeof(lib.CaptureScreenshot)
    assert ctype.kind == "function"
    assert ctype.result is ffi.typeof("CaptureScreenshotError")
    assert ctype.args == (ffi.typeof("LPCTSTR"),) + (ffi.typeof("int"),) * 4
    assert not ctype.ellipsis
    assert lib.CaptureScreenshot.__name__ == "CaptureScreenshot"
