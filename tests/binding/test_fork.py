"""Children made by multiprocessing's fork start method while captures run on another thread
keep nothing of those captures: the parent's captures get the clipboard while they live."""

import multiprocessing
import threading
import time


def test_captures_get_the_clipboard_while_children_forked_during_captures_live(lib):
    context = multiprocessing.get_context("fork")
    busy = threading.Event()
    stop = threading.Event()

    def capture_on():
        n = 0
        while not stop.is_set():
            lib.CaptureScreenshot(f"busy{n % 2}.bmp", 0, 0, 96, 64)
            busy.set()
            n += 1

    thread = threading.Thread(target=capture_on)
    children = []
    thread.start()
    try:
        assert busy.wait(60)
        # The capture releases the interpreter lock, so these forks land in the middle of one.
        for _ in range(10):
            child = context.Process(target=time.sleep, args=(600,))
            child.start()
            children.append(child)
        stop.set()
        thread.join()
        codes = [lib.CaptureScreenshot(f"after{i}.bmp", i, i, 40 + i, 30 + i) for i in range(20)]
        assert all(child.is_alive() for child in children)
        assert codes == [lib.NoError] * 20
    finally:
        stop.set()
        thread.join()
        for child in children:
            child.kill()
            child.join()
