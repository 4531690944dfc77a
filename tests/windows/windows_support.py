"""What the module's Windows tests share: the run's folders, the display as the X server holds
it, the bitmap files the capture writes, and the clipboard through the Windows services.

Runs in the Windows interpreter (CPython 3.5, under Wine here), standard library only. The
run's places come from the environment, as Windows paths (run_module_tests.py says which)."""

import ctypes
import os
import struct
import threading
from ctypes import wintypes

import cases

FILE_HEADER = struct.Struct("<2sIHHI")
INFO_HEADER = struct.Struct("<IiiHHIIiiII")
HEADERS_SIZE = FILE_HEADER.size + INFO_HEADER.size


def _under_wine():
    """Wine's own library names its version; Windows' does not."""
    try:
        return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")
    except OSError:
        return False


# How the services under test answer a bitmap of a negative size (cases.Bitmap).
NEGATIVE_SIZES = cases.NEGATIVE_ABSOLUTE if _under_wine() else cases.NEGATIVE_REFUSED


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set: run the tests through run_module_tests.py" % name)
    return value


def scratch_folder(name):
    """A new empty folder of that name in the run's scratch folder."""
    folder = os.path.join(setting("CAPTURE_SCRATCH"), name)
    os.makedirs(folder)
    return folder


# ---- the display ----

class Screen(object):
    """The display as the X server holds it, read from its framebuffer file (an XWD image
    that Xvfb -fbdir keeps up to date), independently of the Windows services."""

    _loaded = None

    @classmethod
    def load(cls):
        if cls._loaded is None:
            cls._loaded = cls(setting("CAPTURE_FRAMEBUFFER"))
        return cls._loaded

    def __init__(self, path):
        with open(path, "rb") as file:
            data = file.read()
        fields = struct.unpack_from(">25I", data, 0)
        header_size, version, image_format = fields[0], fields[1], fields[2]
        self.width, self.height, byte_order = fields[4], fields[5], fields[7]
        bits_per_pixel, self.stride = fields[11], fields[12]
        masks, colours = fields[14:17], fields[19]
        if (version, image_format, bits_per_pixel, byte_order) != (7, 2, 32, 0) or \
                masks != (0xFF0000, 0xFF00, 0xFF):
            raise RuntimeError("%s is no little-endian 32-bit true-colour XWD image" % path)
        self.offset = header_size + colours * 12
        # Each pixel is stored blue, green, red, then a byte that means nothing.
        self.data = data
        if len(data) < self.offset + self.stride * self.height:
            raise RuntimeError("%s is cut short" % path)

    def colours(self):
        return len(set(struct.unpack_from("<%dI" % (self.width * self.height), self.data,
                                          self.offset)))

    def pixel(self, x, y):
        """(blue, green, red) at x, y; None off the screen."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            return None
        at = self.offset + y * self.stride + x * 4
        return tuple(bytearray(self.data[at:at + 3]))

    def rows(self, left, top, width, height):
        """The rectangle's 32-bit pixels as a bitmap file holds them: bottom row first, blue,
        green, red and a zero byte each, black wherever the rectangle leaves the screen."""
        out = bytearray(width * height * 4)
        first, last = max(left, 0), min(left + width, self.width)
        for row in range(height):
            y = top + height - 1 - row
            if first >= last or not 0 <= y < self.height:
                continue
            at = self.offset + y * self.stride
            line = bytearray(self.data[at + first * 4:at + last * 4])
            line[3::4] = bytes(len(line) // 4)
            start = (row * width + first - left) * 4
            out[start:start + len(line)] = line
        return bytes(out)


# ---- bitmap files ----

def headers(width, height, size_image=0):
    """Every byte of the two headers of a 32-bit bottom-up file of width x height."""
    size = width * height * 4
    return (FILE_HEADER.pack(b"BM", HEADERS_SIZE + size, 0, 0, HEADERS_SIZE) +
            INFO_HEADER.pack(INFO_HEADER.size, width, height, 1, 32, 0, size_image, 0, 0, 0, 0))


def assert_headers(test, data, width, height):
    """The file begins with the headers of width x height. The pixel read may fill in the
    image's size, which the routine leaves zero; nothing else."""
    test.assertIn(data[:HEADERS_SIZE], (headers(width, height),
                                        headers(width, height, width * height * 4)))


def read(path):
    with open(path, "rb") as file:
        return file.read()


# ---- the clipboard ----

CF_BITMAP = 2
CF_UNICODETEXT = 13
GMEM_MOVEABLE = 0x2
DIB_RGB_COLORS = 0


class BITMAP(ctypes.Structure):
    _fields_ = [("bmType", wintypes.LONG), ("bmWidth", wintypes.LONG),
                ("bmHeight", wintypes.LONG), ("bmWidthBytes", wintypes.LONG),
                ("bmPlanes", wintypes.WORD), ("bmBitsPixel", wintypes.WORD),
                ("bmBits", ctypes.c_void_p)]


class BITMAPINFOHEADER(ctypes.Structure):
    _fields_ = [("biSize", wintypes.DWORD), ("biWidth", wintypes.LONG),
                ("biHeight", wintypes.LONG), ("biPlanes", wintypes.WORD),
                ("biBitCount", wintypes.WORD), ("biCompression", wintypes.DWORD),
                ("biSizeImage", wintypes.DWORD), ("biXPelsPerMeter", wintypes.LONG),
                ("biYPelsPerMeter", wintypes.LONG), ("biClrUsed", wintypes.DWORD),
                ("biClrImportant", wintypes.DWORD)]


def _functions(library, table):
    for name, result, arguments in table:
        function = getattr(library, name)
        function.restype, function.argtypes = result, arguments


user32 = ctypes.WinDLL("user32", use_last_error=True)
gdi32 = ctypes.WinDLL("gdi32", use_last_error=True)
kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
_functions(user32, [
    ("OpenClipboard", wintypes.BOOL, [wintypes.HWND]),
    ("CloseClipboard", wintypes.BOOL, []),
    ("EmptyClipboard", wintypes.BOOL, []),
    ("GetClipboardData", wintypes.HANDLE, [wintypes.UINT]),
    ("SetClipboardData", wintypes.HANDLE, [wintypes.UINT, wintypes.HANDLE]),
    ("IsClipboardFormatAvailable", wintypes.BOOL, [wintypes.UINT]),
    ("GetDC", wintypes.HDC, [wintypes.HWND]),
    ("ReleaseDC", ctypes.c_int, [wintypes.HWND, wintypes.HDC]),
    ("CreateWindowExW", wintypes.HWND,
     [wintypes.DWORD, wintypes.LPCWSTR, wintypes.LPCWSTR, wintypes.DWORD, ctypes.c_int,
      ctypes.c_int, ctypes.c_int, ctypes.c_int, wintypes.HWND, wintypes.HMENU,
      wintypes.HINSTANCE, wintypes.LPVOID]),
    ("DestroyWindow", wintypes.BOOL, [wintypes.HWND]),
    ("GetSystemMetrics", ctypes.c_int, [ctypes.c_int]),
])
_functions(gdi32, [
    ("GetObjectW", ctypes.c_int, [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p]),
    ("GetDIBits", ctypes.c_int, [wintypes.HDC, wintypes.HBITMAP, wintypes.UINT, wintypes.UINT,
                                 ctypes.c_void_p, ctypes.c_void_p, wintypes.UINT]),
])
_functions(kernel32, [
    ("GlobalAlloc", wintypes.HGLOBAL, [wintypes.UINT, ctypes.c_size_t]),
    ("GlobalLock", ctypes.c_void_p, [wintypes.HGLOBAL]),
    ("GlobalUnlock", wintypes.BOOL, [wintypes.HGLOBAL]),
    ("GlobalFree", wintypes.HGLOBAL, [wintypes.HGLOBAL]),
    ("GetModuleHandleW", wintypes.HMODULE, [wintypes.LPCWSTR]),
    ("GetProcAddress", ctypes.c_void_p, [wintypes.HMODULE, ctypes.c_char_p]),
])

# The clipboard is one for the desktop: the tests' own uses of it take turns.
clipboard_lock = threading.Lock()


class OpenedClipboard(object):
    """The clipboard opened by this thread, with no window, for the length of a with block."""

    def __enter__(self):
        if not user32.OpenClipboard(None):
            raise AssertionError("the clipboard cannot be opened")
        return self

    def __exit__(self, *exception):
        user32.CloseClipboard()


def put_text(text):
    """Puts text on the clipboard as another program would."""
    data = ctypes.create_unicode_buffer(text)
    block = kernel32.GlobalAlloc(GMEM_MOVEABLE, ctypes.sizeof(data))
    at = kernel32.GlobalLock(block)
    ctypes.memmove(at, data, ctypes.sizeof(data))
    kernel32.GlobalUnlock(block)
    with OpenedClipboard():
        if not (user32.EmptyClipboard() and user32.SetClipboardData(CF_UNICODETEXT, block)):
            kernel32.GlobalFree(block)
            raise AssertionError("the text cannot be put on the clipboard")


def text():
    """The clipboard's text, or None."""
    with OpenedClipboard():
        block = user32.GetClipboardData(CF_UNICODETEXT)
        if not block:
            return None
        at = kernel32.GlobalLock(block)
        try:
            return ctypes.wstring_at(at)
        finally:
            kernel32.GlobalUnlock(block)


def bitmap():
    """The clipboard's bitmap as (width, height, pixels in the file's layout), or None."""
    with OpenedClipboard():
        handle = user32.GetClipboardData(CF_BITMAP)
        if not handle:
            return None
        description = BITMAP()
        if not gdi32.GetObjectW(handle, ctypes.sizeof(description), ctypes.byref(description)):
            raise AssertionError("the clipboard's bitmap has no description")
        width, height = description.bmWidth, description.bmHeight
        info = BITMAPINFOHEADER(ctypes.sizeof(BITMAPINFOHEADER), width, height, 1, 32, 0)
        pixels = ctypes.create_string_buffer(width * height * 4)
        screen = user32.GetDC(None)
        try:
            rows = gdi32.GetDIBits(screen, handle, 0, height, pixels, ctypes.byref(info),
                                   DIB_RGB_COLORS)
        finally:
            user32.ReleaseDC(None, screen)
        if rows != height:
            raise AssertionError("reading the clipboard's bitmap gave %d rows of %d"
                                 % (rows, height))
        return width, height, pixels.raw


class HeldClipboard(object):
    """The clipboard held open by a window of this process for the length of a with block,
    as another program holds it. (Openers without a window count as one opener here.)"""

    def __enter__(self):
        self.window = user32.CreateWindowExW(0, "STATIC", "holder", 0, 0, 0, 0, 0, None, None,
                                             None, None)
        if not self.window:
            raise AssertionError("no window to hold the clipboard with")
        if not user32.OpenClipboard(self.window):
            user32.DestroyWindow(self.window)
            raise AssertionError("the window cannot open the clipboard")
        return self

    def __exit__(self, *exception):
        user32.CloseClipboard()
        user32.DestroyWindow(self.window)
