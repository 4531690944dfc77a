"""What the module publishes in the Windows interpreter: the twelve constants, the nine type
names, the function and its direct entry, and what it needs of the interpreter's libraries."""

import os
import subprocess
import sys
import unittest

import cases
import windows_support as support

import _CaptureScreenshot

ffi, lib = _CaptureScreenshot.ffi, _CaptureScreenshot.lib


class Surface(unittest.TestCase):
    def test_loads_from_the_builds_folder(self):
        self.assertEqual(os.path.normcase(os.path.dirname(_CaptureScreenshot.__file__)),
                         os.path.normcase(support.setting("CAPTURE_MODULE_DIR")))
        self.assertEqual(_CaptureScreenshot.__name__, "_CaptureScreenshot")

    def test_codes_are_the_integers_0_to_11_in_step_order(self):
        self.assertEqual([getattr(lib, name) for name in cases.CODES], list(range(12)))
        for name in cases.CODES:
            self.assertIs(type(getattr(lib, name)), int, name)
        self.assertEqual(sorted(dir(lib)), sorted(cases.CODES + ["CaptureScreenshot"]))

    def test_type_names_make_the_wide_choice(self):
        for name, kind, same_as in cases.TYPE_NAMES:
            with self.subTest(name=name):
                ctype = ffi.typeof(name)
                self.assertEqual(ctype.kind, kind)
                self.assertIs(ctype, ffi.typeof(same_as))
                if kind == "pointer":
                    self.assertIs(ctype.item, ffi.typeof("wchar_t"))
        # Windows' wide character: UTF-16 code units.
        self.assertEqual(ffi.sizeof("TCHAR"), 2)

    def test_the_enumeration_has_the_twelve_codes_in_32_signed_bits(self):
        ctype = ffi.typeof("CaptureScreenshotError")
        self.assertEqual(ctype.cname, "enum CaptureScreenshotError")
        self.assertEqual(ctype.elements, dict(enumerate(cases.CODES)))
        self.assertEqual(ffi.sizeof(ctype), 4)
        self.assertEqual(int(ffi.cast(ctype, -1)), -1)
        self.assertEqual(int(ffi.cast(ctype, 2**31)), -2**31)
        self.assertEqual(ffi.string(ffi.cast(ctype, 8)), "CreateFileError")

    def test_the_function_has_the_routines_signature(self):
        ctype = ffi.typeof(lib.CaptureScreenshot)
        self.assertEqual(ctype.kind, "function")
        self.assertIs(ctype.result, ffi.typeof("CaptureScreenshotError"))
        self.assertEqual(ctype.args, (ffi.typeof("LPCTSTR"),) + (ffi.typeof("int"),) * 4)
        self.assertFalse(ctype.ellipsis)
        self.assertEqual(lib.CaptureScreenshot.__name__, "CaptureScreenshot")

    def test_the_direct_entry_gives_the_wrappers_code_and_file(self):
        direct = ffi.addressof(lib, "CaptureScreenshot")
        self.assertIs(ffi.typeof(direct), ffi.typeof(lib.CaptureScreenshot))
        folder = support.scratch_folder("direct")
        calls = [("ok.bmp", (0, 0, cases.WIDTH, cases.HEIGHT)),
                 (os.path.join("missing", "x.bmp"), (0, 0, cases.WIDTH, cases.HEIGHT)),
                 ("far.bmp", (-30, -20, -10, -5))]
        for name, region in calls:
            with self.subTest(name=name):
                outcomes = []
                for function in (lib.CaptureScreenshot, direct):
                    path = os.path.join(folder, name)
                    code = function(path, *region)
                    data = support.read(path) if os.path.exists(path) else None
                    if data is not None:
                        os.unlink(path)
                    outcomes.append((code, data))
                self.assertEqual(outcomes[0], outcomes[1])
                self.assertIs(type(outcomes[1][0]), int)

    def test_python3_dll_exports_every_name_the_module_imports(self):
        # The import library is made from the project's own list of those names.
        listing = os.path.join(support.setting("CAPTURE_SOURCE_DIR"), "binding", "python3.def")
        with open(listing) as file:
            lines = [words for words in (line.split(";")[0].split() for line in file) if words]
        names = [words[0] for words in lines[lines.index(["EXPORTS"]) + 1:]]
        self.assertIn("PyArg_UnpackTuple", names)
        library = support.kernel32.GetModuleHandleW("python3")
        self.assertTrue(library, "python3.dll is not loaded")
        missing = [name for name in names
                   if not support.kernel32.GetProcAddress(library, name.encode())]
        self.assertEqual(missing, [])

    def test_without_the_cffi_runtime_the_import_fails_and_leaves_no_module(self):
        script = ("import sys\n"
                  "sys.modules['_cffi_backend'] = None  # an import of it fails\n"
                  "sys.path.insert(0, %r)\n"
                  "try:\n"
                  "    import _CaptureScreenshot\n"
                  "except ImportError as error:\n"
                  "    print(type(error).__name__, '_CaptureScreenshot' in sys.modules)\n"
                  "else:\n"
                  "    print('imported')\n") % support.setting("CAPTURE_MODULE_DIR")
        # The interpreter starts only with pipes for its standard streams under Wine.
        run = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = run.communicate(timeout=120)[0].decode(errors="replace")
        self.assertEqual(run.returncode, 0, output)
        self.assertEqual(output.split(), ["ImportError", "False"])
