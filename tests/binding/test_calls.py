"""Calls of CaptureScreenshot: how the five arguments are taken, what comes back, and the
direct entry beside the wrapper."""

import os

import pytest

import cases
import support

WIDTH, HEIGHT = cases.WIDTH, cases.HEIGHT


def test_captures_a_region_to_the_file(lib, tmp_path):
    path = tmp_path / "region.bmp"
    code = lib.CaptureScreenshot(str(path), 10, 20, 10 + WIDTH, 20 + HEIGHT)
    assert code == lib.NoError and type(code) is int
    width, height, _ = support.read_bmp(path)
    assert (width, height) == (WIDTH, HEIGHT)


@pytest.mark.parametrize("label, arguments, keywords", cases.WRONG_CALLS,
                         ids=[case[0] for case in cases.WRONG_CALLS])
def test_wrong_arguments_fail_before_any_capture(lib, tmp_path, label, arguments, keywords):
    probe = str(tmp_path / "probe.bmp")
    arguments, keywords = cases.bind(arguments, keywords, probe)
    with pytest.raises(TypeError):
        lib.CaptureScreenshot(*arguments, **keywords)
    assert not os.path.exists(probe)
    # The probe is sound: the same path is created by a call that is right.
    assert lib.CaptureScreenshot(probe, 0, 0, WIDTH, HEIGHT) == lib.NoError
    assert os.path.exists(probe)


def test_argument_count_error_names_the_function(lib, tmp_path):
    with pytest.raises(TypeError, match="CaptureScreenshot"):
        lib.CaptureScreenshot(str(tmp_path / "x.bmp"), 0, 0, 1)


@pytest.mark.parametrize("path", cases.NON_STRING_PATHS)
def test_a_path_that_is_no_string_fails_before_the_coordinates(lib, path):
    seen = []
    coordinates = [support.Probe(v, seen) for v in (0, 0, WIDTH, HEIGHT)]
    with pytest.raises(TypeError):
        lib.CaptureScreenshot(path, *coordinates)
    assert seen == []


@pytest.mark.parametrize("bad, error", cases.BAD_COORDINATES)
@pytest.mark.parametrize("position", range(4))
def test_a_bad_coordinate_fails_and_stops_the_conversions(lib, tmp_path, bad, error, position):
    probe = tmp_path / "probe.bmp"
    seen = []
    values = [support.Probe(v, seen) for v in (1, 2, 3, 4)]
    values[position] = bad
    with pytest.raises(error):
        lib.CaptureScreenshot(str(probe), *values)
    assert seen == [1, 2, 3, 4][:position]  # converted in order, none after the bad one
    assert not probe.exists()


def test_integer_like_coordinates_are_converted(lib, tmp_path):
    seen = []
    path = tmp_path / "probe.bmp"
    values = [support.Probe(v, seen) for v in (0, 0, WIDTH, HEIGHT)]
    assert lib.CaptureScreenshot(str(path), *values) == lib.NoError
    assert seen == [0, 0, WIDTH, HEIGHT]
    assert support.read_bmp(path)[:2] == (WIDTH, HEIGHT)


def test_minus_one_is_an_ordinary_coordinate(lib, tmp_path):
    assert lib.CaptureScreenshot("inside.bmp", 0, 0, 3, 3) == lib.NoError
    assert lib.CaptureScreenshot("corner.bmp", -1, -1, 3, 3) == lib.NoError
    _, _, inside = support.read_bmp("inside.bmp")
    width, height, corner = support.read_bmp("corner.bmp")
    assert (width, height) == (4, 4)
    for x in range(4):
        for y in range(4):
            expected = (0, 0, 0, 0) if x == 0 or y == 0 else \
                support.pixel(3, 3, inside, x - 1, y - 1)
            assert support.pixel(width, height, corner, x, y) == expected, (x, y)
    # The weave is no single colour: the comparison above tells places apart.
    assert len({support.pixel(3, 3, inside, x, y) for x in range(3) for y in range(3)}) > 1


@pytest.mark.parametrize("region", [
    (cases.INT_MIN, cases.INT_MIN, cases.INT_MAX, cases.INT_MAX),  # -1 x -1 once wrapped
    (0, 0, cases.INT_MAX, cases.INT_MAX),
])
def test_the_32_bit_extremes_are_accepted(lib, tmp_path, region):
    # They reach the routine, which returns a code, not an error.
    path = tmp_path / "extreme.bmp"
    expected = cases.Bitmap(*region)
    assert lib.CaptureScreenshot(str(path), *region) == expected.code
    assert path.exists() == expected.made


@pytest.mark.parametrize("make_path, code_name", [
    (lambda tmp: tmp / "missing" / "x.bmp", "CreateFileError"),
    (lambda tmp: tmp, "CreateFileError"),  # a folder
])
def test_a_failed_capture_returns_its_code_not_an_error(lib, tmp_path, make_path, code_name):
    code = lib.CaptureScreenshot(str(make_path(tmp_path)), 0, 0, WIDTH, HEIGHT)
    assert type(code) is int
    assert code == getattr(lib, code_name) == 8


def test_without_a_display_the_code_is_create_dc_error(lib, tmp_path, monkeypatch):
    monkeypatch.delenv("DISPLAY")
    path = tmp_path / "none.bmp"
    assert lib.CaptureScreenshot(str(path), 0, 0, WIDTH, HEIGHT) == lib.CreateDCError
    assert not path.exists()


def test_the_platform_error_state_is_kept_for_the_caller(ffi, lib, tmp_path):
    # The failed file creation leaves an error number behind, whatever the releases after
    # it do; it is what the caller then reads, not the one it had set.
    ffi.errno = 12345
    assert lib.CaptureScreenshot(str(tmp_path / "missing" / "x.bmp"), 0, 0, 1, 1) == 8
    assert ffi.errno not in (0, 12345)


def test_a_native_string_is_passed_as_it_is(ffi, lib, tmp_path):
    path = str(tmp_path / "native.bmp")
    array = ffi.new("TCHAR[]", path)
    for native in (array, ffi.cast("LPCTSTR", array)):
        if os.path.exists(path):
            os.unlink(path)
        assert lib.CaptureScreenshot(native, 0, 0, WIDTH, HEIGHT) == lib.NoError
        assert support.read_bmp(path)[:2] == (WIDTH, HEIGHT)


@pytest.mark.parametrize("region, name", [
    ((0, 0, WIDTH, HEIGHT), "ok.bmp"),
    ((0, 0, WIDTH, HEIGHT), "missing/x.bmp"),
    ((0, 0, 0, HEIGHT), "empty.bmp"),
])
def test_the_direct_entry_gives_the_wrappers_code(ffi, lib, tmp_path, region, name):
    direct = ffi.addressof(lib, "CaptureScreenshot")
    assert ffi.typeof(direct) is ffi.typeof(lib.CaptureScreenshot)
    via_wrapper = lib.CaptureScreenshot(str(tmp_path / name), *region)
    wrapper_file = (tmp_path / name).read_bytes() if (tmp_path / name).exists() else None
    if wrapper_file is not None:
        (tmp_path / name).unlink()
    via_direct = direct(str(tmp_path / name), *region)
    assert via_direct == via_wrapper
    direct_file = (tmp_path / name).read_bytes() if (tmp_path / name).exists() else None
    assert direct_file == wrapper_file
