"""Copies a rectangle of the display to a 32-bit BMP file and onto the clipboard.

    import capturescreenshot
    capturescreenshot.capture("shot.bmp", 0, 0, 640, 480)  # left, top, right, bottom

capture() returns nothing when the file is written and the bitmap is on the clipboard, and
raises CaptureError, an OSError, naming the step that failed otherwise. screen_rectangle()
tells the whole screen's rectangle as the capture sees it. From a shell:

    python -m capturescreenshot OUT.bmp [left top right bottom]

This package is the native module _CaptureScreenshot made Pythonic: the module's one call
returns one of twelve result codes (the Result enumeration) and takes a str path only.
"""

import enum
import os
import sys

import _CaptureScreenshot
from _CaptureScreenshot import ffi as _ffi
from _CaptureScreenshot import lib as _lib

try:
    from typing import TYPE_CHECKING
except ImportError:  # 3.5.0 and 3.5.1
    TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Tuple, Union

__version__ = "1.0.0"
__all__ = ["CaptureError", "Result", "capture", "screen_rectangle"]

_WINDOWS = os.name == "nt"
# Where the module's programs lie: in their folder beside it once installed, beside it in the
# build tree.
_PROGRAMS_FOLDER = "_CaptureScreenshot-programs"
_SCREEN_SIZE_PROGRAM = "_CaptureScreenshot-screen-size"
# The program's own waits on the display are bounded; this only guards against a stuck one.
_SCREEN_SIZE_TIMEOUT = 60


class Result(enum.IntEnum):
    """The result of a capture: NoError, or the first step that failed. The values are the
    native module's codes (_CaptureScreenshot.lib.NoError and so on)."""

    NoError = 0
    CreateDCError = 1
    CreateCompatibleDCError = 2
    CreateCompatibleBitmapError = 3
    SelectObjectError = 4
    BitBltError = 5
    GetObjectError = 6
    GetDIBitsError = 7
    CreateFileError = 8
    OpenClipboardError = 9
    EmptyClipboardError = 10
    SetClipboardDataError = 11


# What each failure means, for the message. The clipboard's steps come after the file has
# been written.
_STEPS = {
    Result.CreateDCError: "opening the display",
    Result.CreateCompatibleDCError: "making a memory context for the display",
    Result.CreateCompatibleBitmapError: "making the bitmap (an inverted or too large "
                                        "rectangle?)",
    Result.SelectObjectError: "selecting the bitmap into the memory context",
    Result.BitBltError: "copying the screen into the bitmap",
    Result.GetObjectError: "reading the bitmap's description",
    Result.GetDIBitsError: "reading the bitmap's pixels",
    Result.CreateFileError: "writing the file",
    Result.OpenClipboardError: "opening the clipboard, after the file was written",
    Result.EmptyClipboardError: "emptying the clipboard, after the file was written",
    # An empty rectangle gets the platform's shared bitmap of one pixel, as on Windows, and
    # that bitmap stays off the clipboard.
    Result.SetClipboardDataError: "putting the bitmap on the clipboard, after the file was "
                                  "written (an empty rectangle?)",
}


class CaptureError(OSError):
    """A capture that did not complete. `code` is its Result and `name` that result's name;
    `errno` and `strerror` (and `winerror` on Windows) are the platform's reason as the call
    left it behind, None when it left none; `filename` is the path when writing the file
    failed."""

    def __init__(self, code: int, filename: "Optional[str]" = None,
                 errno: "Optional[int]" = None, strerror: "Optional[str]" = None,
                 winerror: "Optional[int]" = None) -> None:
        # On Windows OSError takes the system's code and gives errno from it.
        OSError.__init__(self, errno, strerror, filename, winerror)
        if winerror is not None:
            self.winerror = winerror
        self.code = Result(code)
        self.name = self.code.name

    def __reduce__(self) -> "Tuple[type, Tuple[object, ...]]":
        # OSError's own would make it again from (errno, strerror) alone.
        return (type(self), (self.code, self.filename, self.errno, self.strerror,
                             getattr(self, "winerror", None)))

    def __str__(self) -> str:
        step = _STEPS.get(self.code, "the capture")
        if self.filename is not None:
            step += " %r" % (self.filename,)
        text = "%s (%d): %s failed" % (self.name, self.code, step)
        winerror = getattr(self, "winerror", None)
        if winerror:
            text += ": [WinError %d] %s" % (winerror, self.strerror)
        elif self.errno:
            text += ": [Errno %d] %s" % (self.errno, self.strerror)
        return text


def _fspath_by_hand(path: "Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]"
                    ) -> "Union[str, bytes]":
    """os.fspath, which 3.5 lacks: str and bytes as they are, else what the type's
    __fspath__ gives; 3.5's pathlib paths, which have none, as their str."""
    if isinstance(path, (str, bytes)):
        return path
    kind = type(path)
    method = getattr(kind, "__fspath__", None)
    if method is None:
        pathlib = sys.modules.get("pathlib")
        if pathlib is not None and isinstance(path, pathlib.PurePath):
            return str(path)
        raise TypeError("expected str, bytes or os.PathLike object, not " + kind.__name__)
    result = method(path)  # type: Union[str, bytes]
    if not isinstance(result, (str, bytes)):
        raise TypeError("expected %s.__fspath__() to return str or bytes, not %s"
                        % (kind.__name__, type(result).__name__))
    return result


_fspath = getattr(os, "fspath", _fspath_by_hand)


def _saved_error() -> "Tuple[Optional[int], Optional[str], Optional[int]]":
    """The platform's error as the call wrapper saved it after the capture: (errno,
    strerror, winerror), Nones where there is none."""
    if _WINDOWS:
        # Only Windows' cffi has it, and the module's stub is Linux's.
        number, message = getattr(_ffi, "getwinerror")()  # type: Tuple[int, str]
        return (None, message, number) if number else (None, None, None)
    number = _ffi.errno
    return (number, os.strerror(number), None) if number else (None, None, None)


def capture(path: "Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]", left: int,
            top: int, right: int, bottom: int) -> None:
    """Copies the rectangle [left, right) x [top, bottom) of the display to a 32-bit BMP
    file at `path` (a str, bytes or os.PathLike) and puts the same bitmap on the clipboard.
    Parts of the rectangle outside the screen come out black. An empty rectangle gets the
    platform's bitmap of one pixel, as on Windows, which the file describes and the clipboard
    does not take (SetClipboardDataError); an inverted one gets none
    (CreateCompatibleBitmapError).

    Returns None when both are done. Raises CaptureError (an OSError) with the step that
    failed otherwise: its `code` is a Result, its `errno`/`strerror` the platform's reason.
    A clipboard failure (OpenClipboardError and after) comes after the file was written.
    Raises TypeError, OverflowError or ValueError (a NUL in the path) for bad arguments,
    before anything is captured."""
    name = _fspath(path)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    # The wrapper saves the error state the capture leaves; a capture that sets none must
    # not report an earlier one.
    _ffi.errno = 0
    code = _lib.CaptureScreenshot(name, left, top, right, bottom)
    if code != Result.NoError:
        errno, strerror, winerror = _saved_error()
        raise CaptureError(code, name if code == Result.CreateFileError else None, errno,
                           strerror, winerror)


def _program(name: str) -> str:
    """The path of one of the module's programs."""
    beside = os.path.dirname(os.path.abspath(_CaptureScreenshot.__file__))
    for folder in (os.path.join(beside, _PROGRAMS_FOLDER), beside):
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    raise FileNotFoundError(2, "no %s in %s or beside it" % (name, _PROGRAMS_FOLDER),
                            os.path.join(beside, _PROGRAMS_FOLDER, name))


def _windows_virtual_screen() -> "Tuple[int, int, int, int]":
    """The rectangle of every monitor together, as GetSystemMetrics gives it."""
    import ctypes
    # Only Windows' ctypes has it. The indexes: SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN,
    # SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN.
    metrics = getattr(ctypes, "windll").user32.GetSystemMetrics
    left, top = metrics(76), metrics(77)
    return left, top, left + metrics(78), top + metrics(79)


def screen_rectangle() -> "Tuple[int, int, int, int]":
    """The whole screen as (left, top, right, bottom), as a capture in this process sees it:
    on Windows the virtual screen, every monitor; on Linux the screen of the compositor or X
    display the capture would use (the compositor's when WAYLAND_DISPLAY names one), asked by
    a program installed with the module. Raises CaptureError(CreateDCError) when there is no
    display to ask; a desktop reached through the portal (GNOME, KDE) takes a screenshot to
    tell."""
    if _WINDOWS:
        return _windows_virtual_screen()
    import subprocess
    program = _program(_SCREEN_SIZE_PROGRAM)
    child = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    try:
        output = child.communicate(timeout=_SCREEN_SIZE_TIMEOUT)[0]
    except subprocess.TimeoutExpired:
        output = b""
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode != 0:
        raise CaptureError(Result.CreateDCError)
    width, height = (int(field) for field in output.split())
    return 0, 0, width, height
