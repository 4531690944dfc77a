"""Tables of cases that the module's tests share on every platform: the Linux tests under
pytest and the Windows tests, which run in the Windows interpreter with its standard library
alone (tests/windows). So this file is Python 3.5, and imports nothing. Besides the tables,
it holds the one helper both sides use to watch the conversions."""

CODES = [
    "NoError", "CreateDCError", "CreateCompatibleDCError", "CreateCompatibleBitmapError",
    "SelectObjectError", "BitBltError", "GetObjectError", "GetDIBitsError", "CreateFileError",
    "OpenClipboardError", "EmptyClipboardError", "SetClipboardDataError",
]
NO_ERROR, BITMAP_ERROR, FILE_ERROR, SET_CLIPBOARD_ERROR = 0, 3, 8, 11

# The nine type names: the kind of each, and the C type it is the same type as.
TYPE_NAMES = [
    ("CaptureScreenshotError", "enum", "enum CaptureScreenshotError"),
    ("TCHAR", "primitive", "wchar_t"),
    ("TBYTE", "primitive", "wchar_t"),
    ("LPCTSTR", "pointer", "wchar_t *"),
    ("PCTSTR", "pointer", "wchar_t *"),
    ("LPTSTR", "pointer", "wchar_t *"),
    ("PTSTR", "pointer", "wchar_t *"),
    ("PTCHAR", "pointer", "wchar_t *"),
    ("PTBYTE", "pointer", "wchar_t *"),
]

INT_MIN, INT_MAX = -2**31, 2**31 - 1

# A rectangle that captures, for the argument cases below.
WIDTH, HEIGHT = 7, 5


class Probe(object):
    """A coordinate that converts to an integer and records in `seen` that it was asked to."""

    def __init__(self, value, seen):
        self.value, self.seen = value, seen

    def __int__(self):
        self.seen.append(self.value)
        return self.value

    __index__ = __int__


class _Path(object):
    def __repr__(self):
        return "PATH"


# Stands for the test's own path in the calls below; bind() puts it in.
PATH = _Path()

# Calls of the wrong shape: each raises TypeError before anything is captured.
WRONG_CALLS = [
    ("four", (PATH, 0, 0, WIDTH), {}),
    ("six", (PATH, 0, 0, WIDTH, HEIGHT, 0), {}),
    ("extra keyword", (PATH, 0, 0, WIDTH, HEIGHT), {"extra": 1}),
    ("all keywords", (), {"path": PATH, "left": 0, "top": 0, "right": WIDTH, "bottom": HEIGHT}),
    ("some keywords", (PATH, 0, 0), {"right": WIDTH, "bottom": HEIGHT}),
]


def bind(arguments, keywords, path):
    """The call's arguments with the path in place of PATH."""
    return (tuple(path if value is PATH else value for value in arguments),
            dict((name, path if value is PATH else value) for name, value in keywords.items()))


# Paths the runtime cannot convert to wide characters: TypeError, before the coordinates.
NON_STRING_PATHS = [123, 1.5, None, b"bytes.bmp"]

# Coordinates that are no signed 32-bit integer, and the error each raises.
BAD_COORDINATES = [
    (2**31, OverflowError),
    (INT_MIN - 1, OverflowError),
    (2**64, OverflowError),
    (1.0, TypeError),
    ("1", TypeError),
    (None, TypeError),
]

# Paths with a NUL character: ValueError, and no file under the part before it ("out").
NUL_PATHS = [
    ("str", "out\0tail.bmp"),
    ("str, NUL first", "\0out.bmp"),
    ("str, NUL last", "out.bmp\0"),
]


def regions(width, height):
    """Rectangles that capture, on a screen of that size: (label, left, top, right, bottom)."""
    return [
        ("one pixel", 5, 7, 6, 8),
        ("three by two", 101, 50, 104, 52),
        ("odd-sized block", 33, 21, 70, 44),
        ("whole screen", 0, 0, width, height),
        ("across the top-left corner", -8, -6, 12, 10),
        ("across the bottom-right corner", width - 10, height - 4, width + 6, height + 9),
        ("wholly off the screen", width + 5, -20, width + 12, -3),
    ]


def odd_regions(width, height):
    """Rectangles of a zero or negative size, or too large for a bitmap file, on a screen of
    that size; Bitmap says what each gives."""
    return [
        ("zero wide", 10, 10, 10, 30),
        ("zero high", 10, 10, 30, 10),
        ("zero by zero", 10, 10, 10, 10),
        ("negative width", 15, 10, 10, 13),
        ("negative height", 10, 15, 13, 10),
        ("negative both", 15, 15, 10, 10),
        ("negative width at the right edge", width - 1, 10, width - 4, 12),
        ("the 32-bit extremes", INT_MIN, INT_MIN, INT_MAX, INT_MAX),  # -1 x -1 once wrapped
        ("too large", 0, 0, INT_MAX, INT_MAX),
        ("too large, negative", 0, 0, -100000, -100000),
    ]


# More pixels than this no bitmap has: the file of 4-byte pixels would outgrow a 32-bit size.
MAX_PIXELS = (INT_MAX - 54) // 4


# How a platform answers a bitmap of a negative size: Windows and the Linux layer refuse it;
# Wine makes one of the absolute size.
NEGATIVE_REFUSED, NEGATIVE_ABSOLUTE = "refused", "absolute"


def wrapped(value):
    """An integer as a signed 32-bit value wraps."""
    return (value + 2**31) % 2**32 - 2**31


class Bitmap(object):
    """What a capture of a rectangle gives: its code when the steps after the bitmap succeed,
    and the bitmap the platform makes, which the file describes.

    Of a zero width or height, whatever the other side, the platform makes no bitmap of its
    own but hands out its shared 1 x 1 one, black; it is not the bitmap asked for and so stays
    off the clipboard: SetClipboardDataError. Any other negative size Windows refuses, as the
    Linux layer does (CreateCompatibleBitmapError); Wine instead makes a bitmap of the
    absolute size, into which the block copy puts only the column (and row) at the
    rectangle's left (top) edge, and which stays off the clipboard too. `negative` says which answer the platform under
    test gives: NEGATIVE_REFUSED or NEGATIVE_ABSOLUTE."""

    def __init__(self, left, top, right, bottom, negative=None):
        negative = NEGATIVE_REFUSED if negative is None else negative
        self.left, self.top = left, top
        self.asked = wrapped(right - left), wrapped(bottom - top)
        asked_width, asked_height = self.asked
        if asked_width == 0 or asked_height == 0:
            self.width, self.height = 1, 1
        else:
            self.width, self.height = abs(asked_width), abs(asked_height)
        refused = (negative == NEGATIVE_REFUSED and asked_width != 0 and asked_height != 0
                   and (asked_width < 0 or asked_height < 0))
        self.made = not refused and self.width * self.height <= MAX_PIXELS
        if not self.made:
            self.code = BITMAP_ERROR
        elif (self.width, self.height) == self.asked:
            self.code = NO_ERROR
        else:
            self.code = SET_CLIPBOARD_ERROR

    def source(self, x, y):
        """The display point the bitmap's pixel (x, y), counted from the top, comes from;
        None where it stays black."""
        asked_width, asked_height = self.asked
        if asked_width == 0 or asked_height == 0:
            return None
        if (asked_width < 0 and x != 0) or (asked_height < 0 and y != 0):
            return None
        return self.left + x, self.top + y


# python -m capturescreenshot on every platform alike: the arguments, what it prints and its
# exit status, and the width and height of the file it writes in the folder it runs in (None:
# it writes none).
USAGE = ("", 2)
COMMANDS = [
    ("a rectangle", ["shot.bmp", "2", "3", "9", "7"], ("NoError", 0), (7, 4)),
    ("a rectangle partly off the screen", ["shot.bmp", "-2", "-3", "2", "1"], ("NoError", 0),
     (4, 4)),
    ("an empty rectangle", ["shot.bmp", "3", "3", "3", "5"], ("SetClipboardDataError", 11),
     (1, 1)),
    ("too large a rectangle", ["shot.bmp", "0", "0", "70000", "70000"],
     ("CreateCompatibleBitmapError", 3), None),
    ("a missing folder", ["missing/shot.bmp", "0", "0", "2", "2"], ("CreateFileError", 8), None),
    ("no arguments", [], USAGE, None),
    ("three coordinates", ["shot.bmp", "0", "0", "2"], USAGE, None),
    ("a coordinate that is no integer", ["shot.bmp", "0", "0", "2", "x"], USAGE, None),
    ("a coordinate past 32 bits", ["shot.bmp", "0", "0", "2", str(2**31)], USAGE, None),
]
