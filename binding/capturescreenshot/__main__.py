"""python -m capturescreenshot OUT.bmp [left top right bottom]

Captures the rectangle [left, right) x [top, bottom) of the display, or the whole screen when
none is given, to OUT.bmp and onto the clipboard, and prints the result's name (NoError,
CreateDCError, ...); the exit status is its code, and a failure's reason goes to stderr. An
error before the capture prints no result's name: 2 for a usage error, 1 for the screen's size
that could not be asked.
"""

import sys

from capturescreenshot import CaptureError, Result, capture, screen_rectangle

try:
    from typing import TYPE_CHECKING
except ImportError:  # 3.5.0 and 3.5.1
    TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List

USAGE = "usage: python -m capturescreenshot OUT.bmp [left top right bottom]"


def main(arguments: "List[str]") -> int:
    if len(arguments) not in (1, 5):
        print(USAGE, file=sys.stderr)
        return 2
    try:
        rectangle = [int(text, 10) for text in arguments[1:]]
    except ValueError:
        rectangle = []
    if len(rectangle) != len(arguments) - 1 or any(
            not -2**31 <= value < 2**31 for value in rectangle):
        print(USAGE + "\n(the coordinates are 32-bit integers)", file=sys.stderr)
        return 2
    try:
        left, top, right, bottom = rectangle or screen_rectangle()
        capture(arguments[0], left, top, right, bottom)
    except CaptureError as error:
        print(error.name)
        print("capturescreenshot: %s" % error, file=sys.stderr)
        return int(error.code)
    except OSError as error:  # no program to ask for the screen's size
        print("capturescreenshot: %s" % error, file=sys.stderr)
        return 1
    print(Result.NoError.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
