"""Rectangles on and off the screen, and of sizes the platform answers with a bitmap of its
own choosing, from the tables the Windows tests share: the same call gives the same code
and file on both platforms. The pixels are checked against a capture of the whole screen."""

import pytest

import cases
import support

WIDTH, HEIGHT = 640, 480  # the session's X server


@pytest.fixture(scope="module")
def screen(module, x_server, tmp_path_factory):
    """The whole screen as the module captures it: (blue, green, red, fourth) by (x, y)."""
    assert (x_server.width, x_server.height) == (WIDTH, HEIGHT)
    path = tmp_path_factory.mktemp("screen") / "screen.bmp"
    assert module.lib.CaptureScreenshot(str(path), 0, 0, WIDTH, HEIGHT) == module.lib.NoError
    width, height, pixels = support.read_bmp(path)

    def at(x, y):
        if not (0 <= x < width and 0 <= y < height):
            return (0, 0, 0, 0)
        return support.pixel(width, height, pixels, x, y)

    return at


def assert_headers(data, width, height):
    # The pixel read here fills in the image's size.
    size = width * height * 4
    assert data[:support.HEADERS_SIZE] == (
        support.FILE_HEADER.pack(b"BM", support.HEADERS_SIZE + size, 0, 0, support.HEADERS_SIZE)
        + support.INFO_HEADER.pack(support.INFO_HEADER.size, width, height, 1, 32, 0, size, 0, 0,
                                   0, 0))


@pytest.mark.parametrize("label, left, top, right, bottom", cases.regions(WIDTH, HEIGHT),
                         ids=[case[0] for case in cases.regions(WIDTH, HEIGHT)])
def test_a_region_gives_its_headers_and_the_screens_pixels(lib, screen, label, left, top,
                                                           right, bottom):
    width, height = right - left, bottom - top
    assert lib.CaptureScreenshot("region.bmp", left, top, right, bottom) == lib.NoError
    with open("region.bmp", "rb") as file:
        data = file.read()
    assert_headers(data, width, height)
    _, _, pixels = support.parse_bmp(data)
    wrong = [(x, y) for y in range(height) for x in range(width)
             if support.pixel(width, height, pixels, x, y) != screen(left + x, top + y)]
    assert wrong == []


@pytest.mark.parametrize("label, left, top, right, bottom", cases.odd_regions(WIDTH, HEIGHT),
                         ids=[case[0] for case in cases.odd_regions(WIDTH, HEIGHT)])
def test_a_size_the_platform_replaces_gives_its_bitmap_and_stays_off_the_clipboard(
        lib, screen, tmp_path, label, left, top, right, bottom):
    expected = cases.Bitmap(left, top, right, bottom)
    assert lib.CaptureScreenshot("odd.bmp", left, top, right, bottom) == expected.code
    if not expected.made:
        assert support.every_file(tmp_path) == []
        return
    with open("odd.bmp", "rb") as file:
        data = file.read()
    width, height = expected.width, expected.height
    assert_headers(data, width, height)
    _, _, pixels = support.parse_bmp(data)
    for y in range(height):
        for x in range(width):
            source = expected.source(x, y)
            assert support.pixel(width, height, pixels, x, y) == \
                (screen(*source) if source else (0, 0, 0, 0)), (x, y)
    # Captures after it go on as usual.
    for again in range(3):
        assert lib.CaptureScreenshot("after.bmp", 3 + again, 4, 10 + again, 9) == lib.NoError
