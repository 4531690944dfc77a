"""In-process benchmark worker for the interpreter's contenders; it speaks the same line
protocol as the C++ workers (see worker_loop.h), so that each capture is timed inside its
own process, after start-up.

    worker.py ours BINDIR      our module, built into BINDIR, through lib.CaptureScreenshot

Each capture function returns 0 for success or the failing result code.
    worker.py pillow           Pillow: ImageGrab.grab(), convert("RGBA"), save as bitmap file
    worker.py pillow-raw       Pillow: the grab's raw BGRX pixels saved as a 32-bit bitmap file
"""

import collections
import sys
import threading
import time


def ours(bindir):
    sys.path.insert(0, bindir)
    from _CaptureScreenshot import lib

    def capture(path, x, y, width, height):
        return lib.CaptureScreenshot(path, x, y, x + width, y + height)

    return capture


def pillow():
    from PIL import ImageGrab

    def capture(path, x, y, width, height):
        ImageGrab.grab(bbox=(x, y, x + width, y + height)).convert("RGBA").save(path, "BMP")
        return 0

    return capture


def pillow_raw():
    # The grab without the conversions: the X server's BGRX rows are what a 32-bit bitmap
    # file holds, so they go to the writer as they came.
    from PIL import Image

    def capture(path, x, y, width, height):
        size, data = Image.core.grabscreen_x11(None)
        image = Image.frombuffer("RGBA", size, data, "raw", "BGRA", size[0] * 4, 1)
        if (x, y, width, height) != (0, 0) + size:
            image = image.crop((x, y, x + width, y + height))
        image.save(path, "BMP")
        return 0

    return capture


def run_threads(capture, count, seconds, prefix, rect):
    counts = [0] * count
    failures = [collections.Counter() for _ in range(count)]
    start_line = threading.Barrier(count + 1)
    deadline = [0.0]

    def loop(i):
        path = "%s%d.bmp" % (prefix, i)
        start_line.wait()
        while time.perf_counter() < deadline[0]:
            code = capture(path, *rect)
            if code == 0:
                counts[i] += 1
            else:
                failures[i][code] += 1

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    start = time.perf_counter()
    deadline[0] = start + seconds
    start_line.wait()
    for thread in threads:
        thread.join()
    wall = time.perf_counter() - start
    codes = sum(failures, collections.Counter())
    return "ok %d %.9f" % (sum(counts), wall) + "".join(
        " %d:%d" % (code, n) for code, n in sorted(codes.items()))


def main():
    kind = sys.argv[1]
    capture = {"ours": lambda: ours(sys.argv[2]), "pillow": pillow, "pillow-raw": pillow_raw}[kind]()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            if words[0] == "capture":
                rect = tuple(int(w) for w in words[2:6])
                start = time.perf_counter()
                code = capture(words[1], *rect)
                took = time.perf_counter() - start
                reply = "error result %d" % code if code else "ok %.9f" % took
            elif words[0] == "threads":
                rect = tuple(int(w) for w in words[4:8])
                reply = run_threads(capture, int(words[1]), float(words[2]), words[3], rect)
            elif words[0] == "report":
                reply = "ok"
            else:
                reply = "error unknown command %s" % words[0]
        except Exception as error:  # reported to the harness, which stops on it
            reply = "error %s: %s" % (type(error).__name__, error)
        print(reply, flush=True)


if __name__ == "__main__":
    main()
