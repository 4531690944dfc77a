"""The public package capturescreenshot in the Windows interpreter: the paths it takes, the
error a failed capture raises, python -m with its exit status (the cases the Linux tests
share), the whole screen as the virtual screen, and the enumeration against the module's
constants."""

import os
import pathlib
import subprocess
import sys
import unittest

import cases
import windows_support as support

import _CaptureScreenshot
import capturescreenshot

REGION = (0, 0, 6, 4)


class PathLike(object):
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


# Each path and what capture() does with it: the name it writes in the test's folder, or
# the error it raises before anything is written.
PATHS = [
    ("str", lambda: "shot.bmp", "shot.bmp"),
    ("pathlib.Path", lambda: pathlib.Path("shot.bmp"), "shot.bmp"),
    ("bytes", lambda: b"shot.bmp", "shot.bmp"),
    ("str, not ASCII", lambda: "caf\u00e9.bmp", "caf\u00e9.bmp"),
    ("path-like giving str", lambda: PathLike("shot.bmp"), "shot.bmp"),
    ("int", lambda: 3, TypeError),
    ("None", lambda: None, TypeError),
    ("str with NUL", lambda: "shot\0.bmp", ValueError),
]


class PublicModule(unittest.TestCase):
    def setUp(self):
        self.folder = support.scratch_folder(self.id().split(".")[-1])
        self.lock = support.clipboard_lock
        self.lock.acquire()
        self.addCleanup(self.lock.release)
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(self.folder)

    def test_a_path_is_written_or_refused(self):
        for number, (label, make, outcome) in enumerate(PATHS):
            with self.subTest(path=label):
                os.chdir(support.scratch_folder("%s-%d" % (self.id().split(".")[-1], number)))
                if isinstance(outcome, str):
                    self.assertIsNone(capturescreenshot.capture(make(), *REGION))
                    self.assertEqual(os.listdir("."), [outcome])
                    support.assert_headers(self, support.read(outcome), 6, 4)
                else:
                    with self.assertRaises(outcome):
                        capturescreenshot.capture(make(), *REGION)
                    self.assertEqual(os.listdir("."), [])

    def test_a_failure_raises_capture_error_with_its_result(self):
        path = os.path.join("missing", "shot.bmp")
        with self.assertRaises(capturescreenshot.CaptureError) as raised:
            capturescreenshot.capture(path, *REGION)
        error = raised.exception
        self.assertIsInstance(error, OSError)
        self.assertIs(error.code, capturescreenshot.Result.CreateFileError)
        self.assertEqual((error.name, error.filename), ("CreateFileError", path))
        self.assertTrue(str(error).startswith("CreateFileError (8): writing the file"),
                        str(error))
        # The reason is the system's saved error, as the call left it: whatever it is, the
        # message shows it.
        if getattr(error, "winerror", None):
            self.assertIn("[WinError %d]" % error.winerror, str(error))

    def test_the_results_are_the_modules_constants(self):
        lib = _CaptureScreenshot.lib
        constants = dict((name, getattr(lib, name)) for name in dir(lib)
                         if name != "CaptureScreenshot")
        self.assertEqual(dict((member.name, member.value)
                              for member in capturescreenshot.Result), constants)

    def test_the_screen_rectangle_is_the_virtual_screen(self):
        screen = support.Screen.load()
        self.assertEqual(capturescreenshot.screen_rectangle(),
                         (0, 0, screen.width, screen.height))

    def run_module(self, arguments):
        """python -m capturescreenshot ARGUMENTS, in the current folder. This interpreter
        ignores PYTHONPATH (its pyvenv.cfg says applocal), so the module's folder goes on
        sys.path first and the package runs as -m runs it."""
        script = ("import runpy, sys\n"
                  "sys.path.insert(0, %r)\n"
                  "runpy._run_module_as_main('capturescreenshot')\n"
                  % support.setting("CAPTURE_MODULE_DIR"))
        # The interpreter starts only with pipes for its standard streams under Wine.
        run = subprocess.Popen([sys.executable, "-c", script] + arguments,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        out, err = run.communicate(timeout=120)
        return out.decode(errors="replace"), err.decode(errors="replace"), run.returncode

    def test_python_m_prints_the_result_and_exits_with_its_code(self):
        screen = support.Screen.load()
        commands = cases.COMMANDS + [
            ("the whole screen", ["shot.bmp"], ("NoError", 0), (screen.width, screen.height))]
        for number, (label, arguments, expected, size) in enumerate(commands):
            with self.subTest(command=label):
                os.chdir(support.scratch_folder("%s-%d" % (self.id().split(".")[-1], number)))
                out, err, status = self.run_module(arguments)
                self.assertEqual((out.strip(), status), expected, err)
                if expected == cases.USAGE:
                    self.assertTrue(err.startswith("usage: python -m capturescreenshot"), err)
                elif status:
                    self.assertTrue(err.startswith("capturescreenshot: %s (%d): " % expected),
                                    err)
                if size is None:
                    self.assertFalse(os.path.exists("shot.bmp"))
                else:
                    support.assert_headers(self, support.read("shot.bmp"), *size)


if __name__ == "__main__":
    unittest.main()
