"""The display layer's levers weighed in one run: the connection and shared segment kept
between captures, and the pixel read of a large frame split among threads. One build serves
all three rows: our routine from C++ (bench_ours) as shipped, with the pixel read on one
thread, and with neither lever (a connection per capture, the plain image request, one
thread), chosen per worker by BENCH_OURS_LEVERS; with --kept-threads, a row for each count of
threads every pixel read is split among, whatever its size."""

import os
import statistics
import sys

import images
from display import BenchError, Worker, Xvfb

ROWS = [
    ("shipped", "", "as shipped: kept connection and segment, pixel read on several threads"),
    ("one-thread", "one-thread", "kept connection and segment, pixel read on one thread"),
    ("unkept", "unkept", "a connection per capture, the plain request, one thread"),
]
SMALL = 64


def _rows(args):
    return ROWS + [("threads-%d" % n, "threads-%d" % n,
                    "kept connection and segment, every pixel read on %d threads" % n)
                   for n in args.kept_threads]


class _Cell:
    def __init__(self, worker, output):
        self.worker, self.output = worker, output
        self.samples, self.failure = [], None


def run(args, folder, bindir, available, checks, report):
    """Measures the rows at every size of the run, the whole screen and a small rectangle,
    and adds the section to `report`."""
    program = os.path.join(bindir, "bench_ours")
    if not available["native"]:
        report.add("", "### The display layer's levers", "", "Not measured: no bench_ours.")
        return
    results = {}
    rows = _rows(args)
    for width, height in args.sizes:
        # A server for each row, so that no row's clipboard owner serves another row's captures.
        servers, workers = [], []
        try:
            rects = [(0, 0, width, height),
                     ((width - SMALL) // 3, (height - SMALL) // 3, SMALL, SMALL)]
            cells = {}
            for name, levers, _ in rows:
                server = Xvfb(width, height, folder, os.path.join(bindir, "bench_paint"))
                servers.append(server)
                worker = Worker("kept-" + name, [program], dict(server.env,
                                                                BENCH_OURS_LEVERS=levers))
                workers.append(worker)
                for rect in rects:
                    output = os.path.join(folder, "kept-%s-%dx%d-%dx%d.bmp"
                                          % (name, width, height, rect[2], rect[3]))
                    cells[(name, rect)] = _Cell(worker, output)
            order = list(cells.items())
            print("kept %dx%d: %d rows, %d rounds" % (width, height, len(rows), args.kept_rounds),
                  file=sys.stderr)
            for r in range(1 + args.kept_rounds):
                shift = r % len(order)
                for (name, rect), cell in order[shift:] + order[:shift]:
                    if cell.failure:
                        continue
                    try:
                        took = cell.worker.capture(cell.output, rect)
                    except BenchError as error:
                        cell.failure = str(error)
                        print("FAILED %s" % error, file=sys.stderr)
                        continue
                    if r:
                        cell.samples.append(took)
            for (name, rect), cell in cells.items():
                if not cell.failure:
                    x, y, w, h = rect
                    checks.compare("kept %s %dx%d at (%d, %d)" % (name, w, h, x, y), cell.output,
                                   images.crop(servers[0].expected, x, y, w, h),
                                   "the painted picture")
            results[(width, height)] = (rects, cells)
        finally:
            for worker in workers:
                worker.close()
            for server in servers:
                server.stop()
    _report(report, results, args.kept_rounds, rows)


def _report(report, results, rounds, rows):
    report.add("", "### The display layer's levers", "",
               "Our routine from C++ (file and clipboard) in three workers of one build, each "
               "with its own levers and its own Xvfb; %d rounds after a warm-up one, every row and rectangle once "
               "a round in an order that rotates; medians in ms, and in brackets the ratio to the "
               "row without the levers." % rounds, "",
               "| screen, rectangle | " + " | ".join(label for _, _, label in rows) + " |",
               "| --- | " + " | ".join("---:" for _ in rows) + " |")
    for (width, height), (rects, cells) in results.items():
        for rect in rects:
            medians = {}
            for name, _, _ in rows:
                cell = cells[(name, rect)]
                if cell.samples:
                    medians[name] = statistics.median(cell.samples)
                    report.medians[("kept-" + name, width, height, rect[2], rect[3])] = \
                        medians[name]
            base = medians.get("unkept")
            row = []
            for name, _, _ in rows:
                cell = cells[(name, rect)]
                if name not in medians:
                    row.append("FAILED: %s" % cell.failure)
                elif base and name != "unkept":
                    row.append("%.2f (%.2f)" % (medians[name] * 1e3, medians[name] / base))
                else:
                    row.append("%.2f" % (medians[name] * 1e3))
            report.add("| %d x %d, %s | %s |" % (
                width, height, "whole screen" if rect[2] == width else
                "%d x %d at (%d, %d)" % (rect[2], rect[3], rect[0], rect[1]), " | ".join(row)))
