"""The capture runs without the interpreter lock, and os.environ writes the C environment
under it: threads that capture while another thread sets and deletes variables must neither
crash nor read a half-written environment. What the layer reads of the environment is taken
while the call still holds the lock."""

import os
import threading
import time

CAPTURING = 4
SECONDS = 5
NAMES = ["CAPTURE_TEST_VARIABLE_%d" % i for i in range(200)]


def test_captures_while_another_thread_changes_the_environment(lib):
    stop = threading.Event()
    codes = []

    def capture(number):
        path = "t%d.bmp" % number
        while not stop.is_set():
            codes.append(lib.CaptureScreenshot(path, 0, 0, 64, 48))

    threads = [threading.Thread(target=capture, args=(n,)) for n in range(CAPTURING)]
    for thread in threads:
        thread.start()
    rounds = 0
    try:
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            for name in NAMES:
                os.environ[name] = "x" * (rounds % 64)
            for name in NAMES:
                del os.environ[name]
            rounds += 1
    finally:
        stop.set()
        for thread in threads:
            thread.join(60)
    assert rounds > 0 and len(codes) >= CAPTURING
    # Every capture found the display and wrote its file; the clipboard is one for all.
    assert set(codes) <= {lib.NoError, lib.OpenClipboardError}, sorted(set(codes))
