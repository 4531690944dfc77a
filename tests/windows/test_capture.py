"""Captures through the Windows module against the real Windows services: the file's every
header byte and its pixels against what the X server shows, the bitmap on the clipboard, and
what each failing step leaves behind."""

import os
import unittest

import cases
import windows_support as support

import _CaptureScreenshot

lib = _CaptureScreenshot.lib
MARKER = "clipboard before the capture"


class Capture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = support.Screen.load()

    def setUp(self):
        self.folder = support.scratch_folder(self.id().split(".")[-1])
        self.lock = support.clipboard_lock
        self.lock.acquire()
        self.addCleanup(self.lock.release)

    def capture(self, name, region):
        path = os.path.join(self.folder, name)
        return path, lib.CaptureScreenshot(path, *region)

    def assert_file(self, path, left, top, width, height):
        data = support.read(path)
        support.assert_headers(self, data, width, height)
        self.assertEqual(len(data), support.HEADERS_SIZE + width * height * 4)
        # The fourth byte of each pixel is zero, like the rest of what the screen lacks.
        self.assertTrue(data[support.HEADERS_SIZE:] ==
                        self.screen.rows(left, top, width, height),
                        "the file's pixels are not the screen's")

    def assert_clipboard_holds(self, left, top, width, height):
        held = support.bitmap()
        self.assertIsNotNone(held, "the clipboard holds no bitmap")
        self.assertEqual(held[:2], (width, height))
        self.assertTrue(held[2] == self.screen.rows(left, top, width, height),
                        "the clipboard's pixels are not the screen's")
        self.assertIsNone(support.text(), "the clipboard still holds what it held before")

    def test_the_screen_shows_the_test_pattern(self):
        # The oracle is only worth something over a varied picture that fills the screen.
        self.assertGreater(self.screen.colours(), 256)
        self.assertEqual((support.user32.GetSystemMetrics(0), support.user32.GetSystemMetrics(1)),
                         (self.screen.width, self.screen.height))

    def test_a_capture_writes_the_rectangle_and_puts_it_on_the_clipboard(self):
        for number, (label, left, top, right, bottom) in enumerate(
                cases.regions(self.screen.width, self.screen.height)):
            with self.subTest(region=label):
                width, height = right - left, bottom - top
                path = os.path.join(self.folder, "region-%d.bmp" % number)
                # The first file is there already and longer: it is replaced, not kept.
                if number == 0:
                    with open(path, "wb") as file:
                        file.write(b"\xa5" * (support.HEADERS_SIZE + width * height * 4 + 4096))
                support.put_text(MARKER)
                self.assertEqual(lib.CaptureScreenshot(path, left, top, right, bottom),
                                 lib.NoError)
                self.assert_file(path, left, top, width, height)
                self.assert_clipboard_holds(left, top, width, height)

    def test_a_path_the_file_cannot_be_made_at_leaves_no_file_and_the_clipboard(self):
        folder = os.path.join(self.folder, "a folder")
        os.mkdir(folder)
        paths = [("in a missing folder", os.path.join(self.folder, "missing", "shot.bmp")),
                 ("naming a folder", folder),
                 ("empty", "")]
        for label, path in paths:
            with self.subTest(path=label):
                support.put_text(MARKER)
                self.assertEqual(lib.CaptureScreenshot(path, 0, 0, 8, 8), lib.CreateFileError)
                self.assertEqual(support.text(), MARKER)
        self.assertEqual(sorted(os.listdir(self.folder)), ["a folder"])
        self.assertEqual(os.listdir(folder), [])

    def test_with_the_clipboard_held_elsewhere_the_file_is_complete(self):
        support.put_text(MARKER)
        region = (20, 30, 45, 41)
        with support.HeldClipboard():
            path, code = self.capture("held.bmp", region)
        self.assertEqual(code, lib.OpenClipboardError)
        self.assert_file(path, 20, 30, 25, 11)
        self.assertEqual(support.text(), MARKER)
        # Held no longer, the clipboard takes the next capture.
        path, code = self.capture("free.bmp", region)
        self.assertEqual(code, lib.NoError)
        self.assert_clipboard_holds(20, 30, 25, 11)

    def test_a_size_the_platform_replaces_keeps_its_bitmap_off_the_clipboard(self):
        # A bitmap the call did not ask for is the platform's: given to the clipboard, it was
        # deleted by the next capture's emptying of it, and the one after that crashed.
        for number, (label, left, top, right, bottom) in enumerate(
                cases.odd_regions(self.screen.width, self.screen.height)):
            with self.subTest(region=label):
                expected = cases.Bitmap(left, top, right, bottom, support.NEGATIVE_SIZES)
                support.put_text(MARKER)
                path, code = self.capture("odd-%d.bmp" % number, (left, top, right, bottom))
                self.assertEqual(code, expected.code)
                if not expected.made:
                    self.assertFalse(os.path.exists(path))
                    self.assertEqual(support.text(), MARKER)
                    continue
                self.assert_odd_file(path, expected)
                # Emptied, and given nothing.
                self.assertIsNone(support.text())
                self.assertIsNone(support.bitmap())
                for again in range(3):
                    region = (3 + again, 4, 10 + again, 9)
                    path, code = self.capture("after-%d-%d.bmp" % (number, again), region)
                    self.assertEqual(code, lib.NoError, "capture %d after it" % (again + 1))
                self.assert_file(path, 5, 4, 7, 5)
                self.assert_clipboard_holds(5, 4, 7, 5)

    def assert_odd_file(self, path, expected):
        width, height = expected.width, expected.height
        data = support.read(path)
        support.assert_headers(self, data, width, height)
        pixels = bytearray(width * height * 4)
        for y in range(height):
            for x in range(width):
                source = expected.source(x, y)
                colour = self.screen.pixel(*source) if source else None
                if colour:
                    at = ((height - 1 - y) * width + x) * 4
                    pixels[at:at + 3] = bytearray(colour)
        self.assertEqual(data[support.HEADERS_SIZE:], bytes(pixels))
