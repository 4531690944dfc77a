"""Run by each interpreter under test, from a folder outside the source tree: imports the
module as any caller would, checks its constants, captures into the file named by the first
argument and checks that a bad argument is refused. The module must come from the folder
named by the second argument. Written for the oldest interpreter the module is for (3.5).

    python use_module.py OUT.bmp MODULE_FOLDER
"""

import os
import platform
import sys

CODES = ["NoError", "CreateDCError", "CreateCompatibleDCError", "CreateCompatibleBitmapError",
         "SelectObjectError", "BitBltError", "GetObjectError", "GetDIBitsError",
         "CreateFileError", "OpenClipboardError", "EmptyClipboardError",
         "SetClipboardDataError"]
WIDTH, HEIGHT = 48, 32


def main(out, module_folder):
    import _CaptureScreenshot
    from _CaptureScreenshot import ffi, lib
    import _cffi_backend

    found = os.path.dirname(os.path.realpath(_CaptureScreenshot.__file__))
    assert found == os.path.realpath(module_folder), "imported the module from " + found
    assert _CaptureScreenshot.__file__.endswith(".abi3.so"), _CaptureScreenshot.__file__

    for value, name in enumerate(CODES):
        assert getattr(lib, name) == value, (name, getattr(lib, name))
    assert ffi.sizeof("int") == 4

    code = lib.CaptureScreenshot(out, 0, 0, WIDTH, HEIGHT)
    assert code == lib.NoError, "the capture returned %s" % CODES[code]

    for bad in [("0", 0, WIDTH, HEIGHT), (0.5, 0, WIDTH, HEIGHT)]:
        try:
            lib.CaptureScreenshot(out + ".bad", *bad)
        except TypeError:
            pass
        else:
            raise AssertionError("no TypeError for coordinates %r" % (bad,))
    assert not os.path.exists(out + ".bad"), "a refused call wrote its file"

    print("CPython %s (cffi runtime %s): constants, capture and refusal as expected"
          % (platform.python_version(), _cffi_backend.__version__))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
