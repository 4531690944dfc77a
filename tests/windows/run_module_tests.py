"""Runs the module's Windows tests (test_*.py beside this file) in the Windows interpreter
that runs this script, and ends with a line of the counts.

    python.exe run_module_tests.py [test name ...]

The environment gives the run's places, as Windows paths: CAPTURE_MODULE_DIR (the folder of
the _CaptureScreenshot.pyd under test), CAPTURE_SOURCE_DIR (the project), CAPTURE_FRAMEBUFFER
(the X server's framebuffer file), CAPTURE_WHEELS (the folders of the Windows wheels,
separated by ';') and CAPTURE_SCRATCH (an empty folder for the files the tests write).
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def main(names):
    for name in ("CAPTURE_MODULE_DIR", "CAPTURE_SOURCE_DIR", "CAPTURE_FRAMEBUFFER",
                 "CAPTURE_WHEELS", "CAPTURE_SCRATCH"):
        if not os.environ.get(name):
            print("run_module_tests.py: %s is not set" % name)
            return 2
    # These tests and their helpers, the module, and the tables the Linux tests share (whose
    # own tests, some of the same names as these, come last).
    sys.path[:0] = [HERE, os.environ["CAPTURE_MODULE_DIR"],
                    os.path.join(os.path.dirname(HERE), "binding")]
    loader = unittest.TestLoader()
    if names:
        suite = loader.loadTestsFromNames(names)
    else:
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    # A failing case of a table counts once, for the test it belongs to.
    failed = len(set(getattr(test, "test_case", test).id()
                     for test, _ in result.failures + result.errors))
    failed += len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
