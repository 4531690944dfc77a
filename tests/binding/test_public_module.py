"""The public module capturescreenshot over the built module: the paths it takes, the error a
failed capture raises and what it carries, python -m with its exit status, the enumeration
against the module's constants, and its Windows branches with the platform faked."""

import ast
import ctypes
import errno
import glob
import os
import pathlib
import pickle
import subprocess
import sys

import pytest

import cases
import support

capturescreenshot = pytest.importorskip("capturescreenshot")
Result = capturescreenshot.Result
CaptureError = capturescreenshot.CaptureError

REGION = (0, 0, 6, 4)
FSPATHS = {
    "os.fspath": os.fspath,
    # What 3.5, which has no os.fspath, runs instead.
    "by hand": capturescreenshot._fspath_by_hand,
}


class PathLike:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


# Each path and what capture() does with it: the name of the file it writes in the test's
# folder, or the error it raises before anything is written.
PATHS = {
    "str": (lambda: "shot.bmp", b"shot.bmp"),
    "pathlib.Path": (lambda: pathlib.Path("shot.bmp"), b"shot.bmp"),
    "pathlib.Path, absolute": (lambda: pathlib.Path.cwd() / "shot.bmp", b"shot.bmp"),
    "bytes": (lambda: b"shot.bmp", b"shot.bmp"),
    "bytes, not UTF-8": (lambda: b"caf\xe9.bmp", b"caf\xe9.bmp"),
    "str, not ASCII": (lambda: "caf\u00e9.bmp", "caf\u00e9.bmp".encode()),
    "path-like giving str": (lambda: PathLike("shot.bmp"), b"shot.bmp"),
    "path-like giving bytes": (lambda: PathLike(b"shot.bmp"), b"shot.bmp"),
    "bytearray": (lambda: bytearray(b"shot.bmp"), TypeError),
    "memoryview": (lambda: memoryview(b"shot.bmp"), TypeError),
    "int": (lambda: 3, TypeError),
    "None": (lambda: None, TypeError),
    "path-like giving int": (lambda: PathLike(3), TypeError),
    "str with NUL": (lambda: "shot\0.bmp", ValueError),
    "bytes with NUL": (lambda: b"shot\0.bmp", ValueError),
}


def files_here():
    return sorted(os.listdir(b"."))


@pytest.mark.parametrize("fspath", FSPATHS.values(), ids=FSPATHS.keys())
@pytest.mark.parametrize("make, outcome", PATHS.values(), ids=PATHS.keys())
def test_a_path_is_written_or_refused(x_server, monkeypatch, fspath, make, outcome):
    monkeypatch.setattr(capturescreenshot, "_fspath", fspath)
    if isinstance(outcome, bytes):
        assert capturescreenshot.capture(make(), *REGION) is None
        assert files_here() == [outcome]
        width, height, _ = support.read_bmp(outcome)
        assert (width, abs(height)) == REGION[2:]
    else:
        with pytest.raises(outcome):
            capturescreenshot.capture(make(), *REGION)
        assert files_here() == []


@pytest.mark.parametrize("rectangle, error", [
    ((0, 0, 1, 2**31), OverflowError),
    ((0, 0, 1.5, 2), TypeError),
    ((0, 0, "1", 2), TypeError),
])
def test_bad_coordinates_raise_before_anything_is_written(x_server, rectangle, error):
    with pytest.raises(error):
        capturescreenshot.capture("shot.bmp", *rectangle)
    assert files_here() == []


def no_display(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_SOCKET", raising=False)


# A failure: its path, rectangle and environment, the result, the errno it carries (None: no
# reason), whether its filename is the path, and the size of the file it leaves (None: none).
FAILURES = {
    "a missing folder": ("missing/shot.bmp", REGION, None, Result.CreateFileError,
                         errno.ENOENT, True, None),
    "a folder": (".", REGION, None, Result.CreateFileError, errno.EISDIR, True, None),
    "too large a rectangle": ("shot.bmp", (0, 0, 70000, 70000), None,
                              Result.CreateCompatibleBitmapError, "any", False, None),
    "an inverted rectangle": ("shot.bmp", (5, 5, 2, 9), None,
                              Result.CreateCompatibleBitmapError, "any", False, None),
    # The platform's shared bitmap of one pixel, which stays off the clipboard.
    "an empty rectangle": ("shot.bmp", (5, 5, 5, 9), None, Result.SetClipboardDataError,
                           "any", False, (1, 1)),
    "no display": ("shot.bmp", REGION, no_display, Result.CreateDCError, None, False, None),
}


@pytest.mark.parametrize("path, rectangle, environment, code, number, named, left",
                         FAILURES.values(), ids=FAILURES.keys())
def test_a_failure_raises_capture_error_with_its_result_and_reason(
        x_server, ffi, monkeypatch, path, rectangle, environment, code, number, named, left):
    if environment:
        environment(monkeypatch)
    # Left over from before: never reported as this capture's reason.
    ffi.errno = errno.EXDEV
    with pytest.raises(CaptureError) as raised:
        capturescreenshot.capture(path, *rectangle)
    error = raised.value
    assert isinstance(error, OSError)
    assert error.code is code and error.name == code.name
    assert error.errno != errno.EXDEV
    if number != "any":
        assert error.errno == number
    if error.errno:
        assert error.strerror == os.strerror(error.errno)
        assert ("[Errno %d] %s" % (error.errno, error.strerror)) in str(error)
    else:
        assert error.strerror is None
    assert error.filename == (path if named else None)
    assert str(error).startswith("%s (%d): " % (code.name, code))
    assert capturescreenshot._STEPS[code] in str(error)
    if left is None:
        assert not os.path.exists("shot.bmp")
    else:
        width, height, _ = support.read_bmp("shot.bmp")
        assert (width, abs(height)) == left


def test_a_capture_error_survives_pickling(x_server):
    with pytest.raises(CaptureError) as raised:
        capturescreenshot.capture("missing/shot.bmp", *REGION)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is CaptureError
    assert (copy.code, copy.name, copy.errno, copy.strerror, copy.filename, str(copy)) == (
        raised.value.code, raised.value.name, raised.value.errno, raised.value.strerror,
        raised.value.filename, str(raised.value))


def test_the_results_are_the_modules_codes(module):
    constants = {name: getattr(module.lib, name) for name in dir(module.lib)
                 if name != "CaptureScreenshot"}
    assert {member.name: member.value for member in Result} == constants
    assert [member.value for member in Result] == list(range(12))


def run_module(arguments, environment=None):
    env = dict(os.environ, PYTHONPATH=support.module_dir())
    env.update(environment or {})
    for name, value in list(env.items()):
        if value is None:
            del env[name]
    return subprocess.run([sys.executable, "-m", "capturescreenshot"] + arguments, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)


USAGE = cases.USAGE
# python -m: the arguments, the environment's changes, what it prints and its exit status,
# and the size of the file it writes. The cases every platform shares, and Linux's own.
COMMANDS = dict((label, (arguments, {}, expected, size))
                for label, arguments, expected, size in cases.COMMANDS)
COMMANDS.update({
    "the whole screen": (["shot.bmp"], {}, ("NoError", 0), "screen"),
    "an inverted rectangle": (["shot.bmp", "3", "3", "1", "5"], {},
                              ("CreateCompatibleBitmapError", 3), None),
    "no display, the whole screen": (["shot.bmp"], {"DISPLAY": None},
                                     ("CreateDCError", 1), None),
    "no display, a rectangle": (["shot.bmp", "0", "0", "2", "2"], {"DISPLAY": None},
                                ("CreateDCError", 1), None),
})


@pytest.mark.parametrize("arguments, environment, expected, size", COMMANDS.values(),
                         ids=COMMANDS.keys())
def test_python_m_prints_the_result_and_exits_with_its_code(
        x_server, arguments, environment, expected, size):
    environment = dict(environment, WAYLAND_DISPLAY=None, WAYLAND_SOCKET=None)
    result = run_module(arguments, environment)
    assert (result.stdout.strip(), result.returncode) == expected, result.stderr
    if expected == USAGE:
        assert result.stderr.startswith("usage: python -m capturescreenshot OUT.bmp")
    elif expected[1]:
        assert result.stderr.startswith("capturescreenshot: %s (%d): " % expected)
    else:
        assert result.stderr == ""
    if size is None:
        assert glob.glob("**/*.bmp", recursive=True) == []
    else:
        width, height, _ = support.read_bmp("shot.bmp")
        assert (width, abs(height)) == ((x_server.width, x_server.height) if size == "screen"
                                        else size)


def test_the_screen_rectangle_is_the_screen_the_capture_reads(x_server):
    assert capturescreenshot.screen_rectangle() == (0, 0, x_server.width, x_server.height)


def test_without_a_display_the_screen_rectangle_is_a_create_dc_error(monkeypatch):
    no_display(monkeypatch)
    with pytest.raises(CaptureError) as raised:
        capturescreenshot.screen_rectangle()
    assert raised.value.code is Result.CreateDCError


class FakeWindowsFFI:
    """The cffi object as Windows has it: the saved system error beside errno."""

    def __init__(self, winerror):
        self.saved = winerror
        self.errno = 0

    def getwinerror(self):
        number, message = self.saved
        return number, message


class FakeLib:
    def __init__(self, code):
        self.code = code
        self.calls = []

    def CaptureScreenshot(self, *arguments):
        self.calls.append(arguments)
        return self.code


@pytest.mark.parametrize("code, saved, reason", [
    (Result.CreateFileError, (5, "Access is denied."), "[WinError 5] Access is denied."),
    (Result.OpenClipboardError, (1418, "Thread does not have a clipboard open."),
     "[WinError 1418] Thread does not have a clipboard open."),
    (Result.CreateCompatibleBitmapError, (0, "The operation completed successfully."), None),
])
def test_on_windows_the_reason_is_the_saved_system_error(monkeypatch, code, saved, reason):
    lib = FakeLib(code)
    monkeypatch.setattr(capturescreenshot, "_WINDOWS", True)
    monkeypatch.setattr(capturescreenshot, "_ffi", FakeWindowsFFI(saved))
    monkeypatch.setattr(capturescreenshot, "_lib", lib)
    with pytest.raises(CaptureError) as raised:
        capturescreenshot.capture(pathlib.Path("C:/shots/a.bmp"), 1, 2, 3, 4)
    error = raised.value
    assert lib.calls == [(str(pathlib.Path("C:/shots/a.bmp")), 1, 2, 3, 4)]
    assert error.code is code
    if reason:
        assert (error.winerror, error.strerror) == saved
        assert str(error).endswith(reason)
    else:
        assert getattr(error, "winerror", None) is None and error.strerror is None
        assert str(error).endswith(" failed")
    assert pickle.loads(pickle.dumps(error)).__dict__ == error.__dict__


def test_on_windows_the_whole_screen_is_the_virtual_screen(monkeypatch):
    # Two monitors, the second left of the first.
    metrics = {76: -1280, 77: -200, 78: 1280 + 1920, 79: 1280}

    class User32:
        @staticmethod
        def GetSystemMetrics(index):
            return metrics[index]

    class WinDLL:
        user32 = User32()

    monkeypatch.setattr(capturescreenshot, "_WINDOWS", True)
    monkeypatch.setattr(ctypes, "windll", WinDLL(), raising=False)
    assert capturescreenshot.screen_rectangle() == (-1280, -200, 1920, 1080)


def test_the_source_is_python_3_5():
    if sys.version_info < (3, 8):
        pytest.skip("ast.parse takes a feature version from 3.8 on")
    folder = os.path.dirname(capturescreenshot.__file__)
    sources = sorted(glob.glob(os.path.join(folder, "*.py")))
    assert [os.path.basename(path) for path in sources] == ["__init__.py", "__main__.py"]
    for path in sources:
        with open(path) as source:
            ast.parse(source.read(), path, feature_version=(3, 5))
