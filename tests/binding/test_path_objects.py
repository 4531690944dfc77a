"""What a path may be besides a plain string, and how each kind ends: the characters the
caller gives are the whole path, so a NUL among them is refused rather than cutting the name
short, and a list or tuple of characters, converted without a terminator of its own, is
ended all the same."""

import os
import warnings

import pytest

import cases
import support

REGION = (0, 0, 3, 2)


def dirty_scratch(lib):
    """Leaves a long name in the wrapper's frame scratch (the call fails at its last
    coordinate), so that a later path converted there without a terminator would run into
    it rather than into zeros."""
    with pytest.raises(TypeError):
        lib.CaptureScreenshot("z" * 1000, 0, 0, 1, None)


def stack_bound(ffi):
    """The most characters a list converted into the frame's scratch may have."""
    return support.STACK_SCRATCH_BYTES // ffi.sizeof("wchar_t")


def long_tail(ffi):
    return "t" * (2 * stack_bound(ffi))  # converted on the heap


NUL_PATHS = dict((label, lambda ffi, path=path: path) for label, path in cases.NUL_PATHS)
NUL_PATHS.update({
    "str, long": lambda ffi: "out\0" + long_tail(ffi),
    "list": lambda ffi: list("out\0tail.bmp"),
    "tuple": lambda ffi: tuple("out\0tail.bmp"),
    "list, wide-character NUL":
        lambda ffi: list("out") + [ffi.cast("wchar_t", 0)] + list("tail.bmp"),
    "list, long": lambda ffi: list("out\0" + long_tail(ffi)),
    "list, NUL last": lambda ffi: list("out.bmp\0"),
    "array": lambda ffi: ffi.new("wchar_t[]", "out\0tail.bmp"),
    "array, padded": lambda ffi: ffi.new("wchar_t[40]", "out\0tail.bmp"),
})


@pytest.mark.parametrize("make", NUL_PATHS.values(), ids=NUL_PATHS.keys())
def test_a_nul_in_the_path_is_refused_before_anything_is_done(ffi, lib, tmp_path, make):
    seen = []
    with pytest.raises(ValueError, match="embedded null character"):
        lib.CaptureScreenshot(make(ffi), *(support.Probe(v, seen) for v in REGION))
    assert seen == []  # the coordinates are not even converted
    assert support.every_file(tmp_path) == []
    # The probe is sound: the part before the NUL is a name the capture writes.
    assert lib.CaptureScreenshot("out", *REGION) == lib.NoError
    assert support.every_file(tmp_path) == ["out"]


def sequence_lengths(ffi):
    bound = stack_bound(ffi)
    return [1, 10, bound - 1, bound, bound + 1, 3000]


@pytest.mark.parametrize("kind", [list, tuple])
def test_a_sequence_of_characters_is_the_whole_path(ffi, lib, tmp_path, kind):
    for length in sequence_lengths(ffi):
        folder = tmp_path / f"{kind.__name__}{length}"
        folder.mkdir()
        os.chdir(folder)
        path = support.make_path(length)
        dirty_scratch(lib)
        assert lib.CaptureScreenshot(kind(path), *REGION) == lib.NoError, length
        assert support.every_file(folder) == [path], length
        assert support.read_bmp(path)[:2] == REGION[2:]


@pytest.mark.parametrize("kind", [list, tuple])
def test_an_empty_sequence_is_the_empty_path(lib, tmp_path, kind):
    dirty_scratch(lib)
    assert lib.CaptureScreenshot(kind(), *REGION) == lib.CreateFileError
    assert support.every_file(tmp_path) == []


def test_a_padded_native_array_is_its_string(ffi, lib, tmp_path):
    assert lib.CaptureScreenshot(ffi.new("wchar_t[64]", "padded.bmp"), *REGION) == lib.NoError
    assert support.every_file(tmp_path) == ["padded.bmp"]


@pytest.mark.parametrize("make", [
    lambda ffi: ffi.new("wchar_t[7]", "out.bmp"),
    lambda ffi: ffi.new("wchar_t[0]"),
    lambda ffi: ffi.from_buffer("wchar_t[]", bytearray("out.bmp".encode("utf-32-le"))),
], ids=["full", "empty", "from buffer"])
def test_a_native_array_without_a_terminator_is_refused(ffi, lib, tmp_path, make):
    # Its string would run past the array's end.
    array = make(ffi)
    with pytest.raises(ValueError, match="null"):
        lib.CaptureScreenshot(array, *REGION)
    assert support.every_file(tmp_path) == []


def test_an_array_of_bytes_is_measured_in_bytes(ffi, lib, tmp_path):
    # Older runtimes take a char array for the wide pointer, with a warning: its string must
    # end within its bytes, not within as many wide characters as it has bytes.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises((TypeError, ValueError)) as raised:
            lib.CaptureScreenshot(ffi.new("char[]", b"abcdefg"), *REGION)
    assert raised.type is ValueError or "implicit cast" in str(raised.value)
    assert support.every_file(tmp_path) == []
