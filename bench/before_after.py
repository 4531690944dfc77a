"""Two builds of ours side by side: the same rows timed in the same rounds, so that a change's
cost shows as a ratio that the machine's drift falls on alike.

    before_after.py --before BINDIR --after BINDIR [--label-before L] [--label-after L]

Each build captures from a private Xvfb of its own (of the same size and picture), so that
neither build's clipboard owner serves the other's captures. The rounds rotate through every
row of both builds; the report is a Markdown table of medians and after/before ratios.
"""

import argparse
import os
import random
import statistics
import sys
import tempfile
import shutil

from display import BenchError, Worker, Xvfb, parse_size
from harness import PYTHON, WORKER, Tool, alternate, ms

ROWS = [
    ("module", "the module (file and clipboard)"),
    ("native", "the routine from C++"),
    ("process", "`python3 -c` import and capture"),
]
# With --xwd: the cold peer on each build's server, so that a cold process's ratio to it comes
# from the same rounds, and its after / before shows what the machine's drift alone does.
XWD_ROW = ("xwd", "`xwd -root` as a process")


def tools_for(label, bindir, server, folder, workers, rows):
    w, h = server.width, server.height
    out = lambda row: os.path.join(folder, "%s-%s-%dx%d.bmp" % (label, row, w, h))
    env = dict(server.env, PYTHONPATH=bindir)
    workers["module"] = Worker(label + " module", [PYTHON, WORKER, "ours", bindir], env)
    workers["native"] = Worker(label + " native", [os.path.join(bindir, "bench_ours")], env)
    code = ("from _CaptureScreenshot import lib; "
            "raise SystemExit(lib.CaptureScreenshot(%r, 0, 0, %d, %d))")
    tools = {
        "module": Tool("module", label, output=out("module"), worker=workers["module"]),
        "native": Tool("native", label, output=out("native"), worker=workers["native"]),
        "process": Tool("process", label, output=out("process"),
                        argv=[PYTHON, "-c", code % (out("process"), w, h)], env=env),
    }
    if XWD_ROW in rows:
        xwd = os.path.join(folder, "%s-xwd-%dx%d.xwd" % (label, w, h))
        tools["xwd"] = Tool("xwd", label, output=xwd, env=env,
                            argv=["xwd", "-root", "-silent", "-out", xwd])
    return tools


def measure(args, size, folder, paint, rows):
    servers, workers, tools = {}, {}, {}
    try:
        for label, bindir in (("before", args.before), ("after", args.after)):
            servers[label] = Xvfb(size[0], size[1], folder, paint)
            workers[label] = {}
            tools[label] = tools_for(label, os.path.abspath(bindir), servers[label], folder,
                                     workers[label], rows)
        everyone = [tools[label][row] for row, _ in rows for label in ("before", "after")]
        rect = (0, 0) + size
        for run in range(args.runs):
            print("%dx%d: run %d of %d" % (size + (run + 1, args.runs)), file=sys.stderr)
            # Two 4K cold processes or two xwd in a row leave the second the first one's dirty
            # pages and busy server; --shuffle keeps any row from always following the same.
            shuffler = random.Random("%dx%d-%d" % (size + (run,))) if args.shuffle else None
            alternate(everyone, args.rounds, lambda tool: tool.run_once(rect), shuffler=shuffler)
        failed = [t for t in everyone if t.failure]
        if failed:
            raise BenchError("; ".join("%s %s: %s" % (t.label, t.name, t.failure)
                                       for t in failed))
        return {label: {row: statistics.median(tools[label][row].samples) for row, _ in rows}
                for label in tools}
    finally:
        for group in workers.values():
            for worker in group.values():
                worker.close()
        for server in servers.values():
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the earlier build's bin folder")
    parser.add_argument("--after", required=True, help="the later build's bin folder")
    parser.add_argument("--label-before", default="before")
    parser.add_argument("--label-after", default="after")
    parser.add_argument("--sizes", nargs="+", type=parse_size, default=[(1920, 1080), (3840, 2160)])
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--runs", type=int, default=3, help="runs of the rounds, one after another")
    parser.add_argument("--shuffle", action="store_true",
                        help="shuffle the rows' order anew each round in place of rotating it")
    parser.add_argument("--xwd", action="store_true",
                        help="add `xwd -root` as a process on each build's server, and each "
                        "build's cold process against it")
    parser.add_argument("--results", help="also write the table to this Markdown file")
    args = parser.parse_args()
    rows = ROWS + [XWD_ROW] if args.xwd else ROWS

    paint = os.path.join(os.path.abspath(args.after), "bench_paint")
    folder = tempfile.mkdtemp(prefix="capture-before-after-")
    lines = ["| row | %s | %s | after / before |" % (args.label_before, args.label_after),
             "| --- | ---: | ---: | ---: |"]
    try:
        for size in args.sizes:
            medians = measure(args, size, folder, paint, rows)
            for row, text in rows:
                before, after = medians["before"][row], medians["after"][row]
                lines.append("| %dx%d, %s | %s | %s | %.2f |" % (size + (text, ms(before), ms(after),
                                                                  after / before)))
            if args.xwd:
                lines.append("| %dx%d, the cold process / xwd | %.2f | %.2f | |" % (
                    size + tuple(medians[label]["process"] / medians[label]["xwd"]
                                 for label in ("before", "after"))))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    lines.append("")
    lines.append("Medians in ms of %d runs of %d rounds, the rows of both builds alternating." % (
        args.runs, args.rounds))
    output = "\n".join(lines) + "\n"
    print(output)
    if args.results:
        with open(args.results, "w") as f:
            f.write(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
