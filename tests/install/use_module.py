"""Run by each interpreter under test, from a folder outside the source tree: imports the
module as any caller would, checks its constants, captures into the file named by the first
argument and checks that a bad argument is refused; then captures the same through the public
package capturescreenshot. Both must come from the folder named by the second argument.
Written for the oldest interpreter the module is for (3.5).

    python use_module.py OUT.bmp MODULE_FOLDER
"""

import errno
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

    # The public package beside it, through which a caller captures the same way.
    import capturescreenshot
    found = os.path.dirname(os.path.dirname(os.path.realpath(capturescreenshot.__file__)))
    assert found == os.path.realpath(module_folder), "imported capturescreenshot from " + found
    for member in capturescreenshot.Result:
        assert getattr(lib, member.name) == member.value, member
    public = out + ".public.bmp"
    assert capturescreenshot.capture(public, 0, 0, WIDTH, HEIGHT) is None
    with open(public, "rb") as file, open(out, "rb") as first:
        assert file.read() == first.read(), "the two captures differ"
    os.unlink(public)
    try:
        capturescreenshot.capture(os.path.join(out + ".missing", "x.bmp"), 0, 0, 2, 2)
    except capturescreenshot.CaptureError as error:
        assert error.name == "CreateFileError" and error.errno == errno.ENOENT, error
    else:
        raise AssertionError("no CaptureError for a missing folder")

    print("CPython %s (cffi runtime %s): constants, capture and refusal as expected, and "
          "through capturescreenshot %s" % (platform.python_version(),
                                            _cffi_backend.__version__,
                                            capturescreenshot.__version__))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
