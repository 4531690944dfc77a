"""How the Windows module takes its five arguments: each wrong one fails with the runtime's
error before anything is captured, and the conversions stop at the first that fails."""

import os
import unittest

import cases
import windows_support as support

import _CaptureScreenshot

lib = _CaptureScreenshot.lib
REGION = (0, 0, cases.WIDTH, cases.HEIGHT)
Probe = cases.Probe


class Arguments(unittest.TestCase):
    def setUp(self):
        self.folder = support.scratch_folder(self.id().split(".")[-1])
        self.probe = os.path.join(self.folder, "probe.bmp")

    def assert_nothing_written(self):
        self.assertEqual(os.listdir(self.folder), [])

    def test_calls_of_the_wrong_shape_fail_before_any_capture(self):
        for label, arguments, keywords in cases.WRONG_CALLS:
            with self.subTest(call=label):
                arguments, keywords = cases.bind(arguments, keywords, self.probe)
                with self.assertRaises(TypeError):
                    lib.CaptureScreenshot(*arguments, **keywords)
                self.assert_nothing_written()
        # The probe is sound: the same path is written by a call that is right.
        self.assertEqual(lib.CaptureScreenshot(self.probe, *REGION), lib.NoError)
        self.assertTrue(os.path.exists(self.probe))

    def test_the_argument_count_error_names_the_function(self):
        with self.assertRaisesRegex(TypeError, "CaptureScreenshot"):
            lib.CaptureScreenshot(self.probe, 0, 0, 1)

    def test_a_path_that_is_no_string_fails_before_the_coordinates(self):
        for path in cases.NON_STRING_PATHS:
            with self.subTest(path=path):
                seen = []
                with self.assertRaises(TypeError):
                    lib.CaptureScreenshot(path, *(Probe(v, seen) for v in REGION))
                self.assertEqual(seen, [])

    def test_a_bad_coordinate_fails_and_stops_the_conversions(self):
        for bad, error in cases.BAD_COORDINATES:
            for position in range(4):
                with self.subTest(value=bad, position=position):
                    seen = []
                    values = [Probe(v, seen) for v in (1, 2, 3, 4)]
                    values[position] = bad
                    with self.assertRaises(error):
                        lib.CaptureScreenshot(self.probe, *values)
                    self.assertEqual(seen, [1, 2, 3, 4][:position])
                    self.assert_nothing_written()

    def test_a_nul_in_the_path_is_refused_before_anything_is_done(self):
        for label, path in cases.NUL_PATHS:
            for kind in (str, list, tuple):
                with self.subTest(path=label, kind=kind.__name__):
                    seen = []
                    with self.assertRaisesRegex(ValueError, "embedded null character"):
                        lib.CaptureScreenshot(kind(os.path.join(self.folder, path)),
                                              *(Probe(v, seen) for v in REGION))
                    self.assertEqual(seen, [])
                    self.assert_nothing_written()
        # The probe is sound: the part before the NUL is a name the capture writes.
        self.assertEqual(lib.CaptureScreenshot(os.path.join(self.folder, "out"), *REGION),
                         lib.NoError)
        self.assertEqual(os.listdir(self.folder), ["out"])

    def test_the_32_bit_extremes_are_converted(self):
        for left, top, right, bottom in [(cases.INT_MIN, cases.INT_MIN, cases.INT_MAX,
                                          cases.INT_MAX),
                                         (0, 0, cases.INT_MAX, cases.INT_MAX)]:
            with self.subTest(region=(left, top, right, bottom)):
                code = lib.CaptureScreenshot(self.probe, left, top, right, bottom)
                expected = cases.Bitmap(left, top, right, bottom, support.NEGATIVE_SIZES)
                self.assertEqual(code, expected.code)

    def test_minus_one_is_an_ordinary_coordinate(self):
        path = os.path.join(self.folder, "corner.bmp")
        self.assertEqual(lib.CaptureScreenshot(path, -1, -1, 3, 3), lib.NoError)
        support.assert_headers(self, support.read(path), 4, 4)

    def test_a_native_string_is_passed_as_it_is(self):
        ffi = _CaptureScreenshot.ffi
        path = os.path.join(self.folder, "native.bmp")
        array = ffi.new("TCHAR[]", path)
        for native in (array, ffi.cast("LPCTSTR", array)):
            with self.subTest(kind=ffi.typeof(native).cname):
                if os.path.exists(path):
                    os.unlink(path)
                self.assertEqual(lib.CaptureScreenshot(native, *REGION), lib.NoError)
                support.assert_headers(self, support.read(path), cases.WIDTH, cases.HEIGHT)
