"""In-process worker of the Wayland section: our module, through lib.CaptureScreenshot, timed
inside its own process (the line protocol of worker_loop.h, "capture" and "quit").

    wl_worker.py BINDIR

A capture whose file was written but whose clipboard step failed (a result code from
OpenClipboardError on) is timed as well: it answers "ok SECONDS CODE", so that the harness can
show the file-only figure for what it is. Any other failure answers "error result CODE".
"""

import sys
import time

FILE_WRITTEN = 9  # OpenClipboardError and the codes after it come after the file is complete


def main():
    sys.path.insert(0, sys.argv[1])
    from _CaptureScreenshot import lib

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] != "capture" or len(words) != 6:
            print("error unknown command %s" % words[0], flush=True)
            continue
        path = words[1]
        x, y, width, height = (int(w) for w in words[2:6])
        start = time.perf_counter()
        code = lib.CaptureScreenshot(path, x, y, x + width, y + height)
        took = time.perf_counter() - start
        if code and code < FILE_WRITTEN:
            print("error result %d" % code, flush=True)
        else:
            print("ok %.9f %d" % (took, code), flush=True)


if __name__ == "__main__":
    main()
