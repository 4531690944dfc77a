"""The yardsticks of the second speed step, a part of bench/harness.py's run (--only grabber
runs it alone):

1. in a loop: ours (the module with file and clipboard, the routine from C++, and the routine
   with the clipboard refused at once, a diagnostic) against the kept-segment grabber
   (bench_kept_segment: one connection and one MIT-SHM segment for the whole run, a file
   opened with truncation), each in a long-lived worker, alternated;
2. the cold process: ours from a fresh `python3 -c` (import and one capture, file and
   clipboard) against `xwd -root`, alternated. Each of our cold processes stamps the
   interpreter's clock when its code starts, after the import and after the capture, so the
   same runs split into start-up, import, capture and exit; the minor page faults come from
   the kernel's account of the child.
"""

import os
import statistics
import subprocess
import sys
import time

from display import BenchError, Worker, Xvfb

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

LOOP = [
    ("kept-segment", "kept-segment grabber: one connection and one MIT-SHM segment kept; "
     "shm_get_image + O_TRUNC write (no clipboard)"),
    ("ours", "ours: lib.CaptureScreenshot (file + clipboard)"),
    ("ours-native", "ours: CaptureScreenshot from C++ (file + clipboard)"),
    ("ours-file-only", "ours from C++, the clipboard refused at once (file only; diagnostic)"),
]

COLD = [
    ("ours-cold", "ours: fresh python3 -c, import + one capture (file + clipboard)"),
    ("xwd-cold", "xwd -root -silent -out"),
]

# The code of our cold process: the interpreter's clock (CLOCK_MONOTONIC, as the harness's)
# at three points, on one line, after the capture, so that the stamps cost nothing measured.
COLD_CODE = ("import time; t0 = time.perf_counter()\n"
             "from _CaptureScreenshot import lib\n"
             "t1 = time.perf_counter()\n"
             "code = lib.CaptureScreenshot(%r, 0, 0, %d, %d)\n"
             "t2 = time.perf_counter()\n"
             "print(t0, t1, t2, flush=True)\n"
             "raise SystemExit(code)\n")

PHASES = ("interpreter start", "import", "capture (file + clipboard)", "exit")


class Contender:
    def __init__(self, name, label, output, worker=None, argv=None, env=None):
        self.name, self.label, self.output = name, label, output
        self.worker, self.argv, self.env = worker, argv, env
        self.samples = []
        self.phases = []  # ours-cold: (start, import, capture, exit) seconds a run
        self.faults = []  # cold ones: the child's minor page faults
        self.failure = None
        self.split = None  # kept-segment: mean seconds of the image request and of the file

    def run_once(self, rect):
        if self.worker:
            return self.worker.capture(self.output, rect)
        start = time.perf_counter()
        process = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate(timeout=120)
        # communicate() reaped the child; its rusage is in the children's account.
        took = time.perf_counter() - start
        if process.returncode != 0:
            raise BenchError("%s: exit %d: %s" % (self.name, process.returncode,
                                                   err.decode(errors="replace").strip()))
        return start, took, out


def _children_faults():
    import resource
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt


def _alternate(contenders, rounds, rect, warmup=1):
    for r in range(warmup + rounds):
        shift = r % len(contenders)
        for c in contenders[shift:] + contenders[:shift]:
            if c.failure:
                continue
            try:
                if c.worker:
                    took = c.run_once(rect)
                else:
                    # The faults of the one child that ran (the clipboard owner it starts is
                    # not waited for, so its own faults are not counted).
                    before = _children_faults()
                    launched, took, out = c.run_once(rect)
                    faults = _children_faults() - before
                    if c.name == "ours-cold":
                        t0, t1, t2 = (float(x) for x in out.split())
                        ended = launched + took
                        phases = (t0 - launched, t1 - t0, t2 - t1, ended - t2)
            except (BenchError, ValueError, subprocess.TimeoutExpired) as error:
                c.failure = str(error)
                print("FAILED %s: %s" % (c.name, error), file=sys.stderr)
                continue
            if r >= warmup:
                c.samples.append(took)
                if not c.worker:
                    c.faults.append(faults)
                    if c.name == "ours-cold":
                        c.phases.append(phases)
        if r == warmup - 1:
            for c in contenders:
                if c.name == "kept-segment" and not c.failure:
                    c.worker.ask("report")  # forgets the warm-up's split


def run(args, folder, bindir, available, checks, report):
    """Measures both at every size of the run and adds the section and the figures the
    targets are judged by to `report`."""
    results = {}
    for width, height in args.sizes:
        server = Xvfb(width, height, folder, os.path.join(bindir, "bench_paint"))
        out = lambda stem, ext=".bmp": os.path.join(folder, "grabber-%s-%dx%d%s"
                                                    % (stem, width, height, ext))
        env = dict(server.env, PYTHONPATH=bindir)
        workers = []
        try:
            loop = []
            argv = {"kept-segment": [os.path.join(bindir, "bench_kept_segment")],
                    "ours": [PYTHON, os.path.join(HERE, "worker.py"), "ours", bindir],
                    "ours-native": [os.path.join(bindir, "bench_ours")],
                    "ours-file-only": [os.path.join(bindir, "bench_ours_file_only")]}
            for name, label in LOOP:
                program = argv[name][0] if name != "ours" else None
                if (name == "ours" and not available["module"]) or (
                        program and not os.path.exists(program)):
                    continue
                worker = Worker(name, argv[name], env)
                workers.append(worker)
                loop.append(Contender(name, label, out(name), worker=worker))
            cold = []
            if available["module"]:
                cold.append(Contender("ours-cold", COLD[0][1], out("ours-cold"), env=env, argv=[
                    PYTHON, "-c", COLD_CODE % (out("ours-cold"), width, height)]))
            cold.append(Contender("xwd-cold", COLD[1][1], out("xwd-cold", ".xwd"), env=env,
                                  argv=["xwd", "-root", "-silent", "-out", out("xwd-cold", ".xwd")]))
            rect = (0, 0, width, height)
            print("grabber %dx%d: %d in a loop, %d cold, %d rounds"
                  % (width, height, len(loop), len(cold), args.grabber_rounds), file=sys.stderr)
            _alternate(loop, args.grabber_rounds, rect)
            kept = next((c for c in loop if c.name == "kept-segment" and not c.failure), None)
            if kept:
                captures, request, written = kept.worker.ask("report")
                kept.split = (float(request) / int(captures), float(written) / int(captures))
            _alternate(cold, args.grabber_rounds, rect)
            for c in loop + cold:
                if not c.failure:
                    checks.compare("%s %dx%d" % (c.name, width, height), c.output,
                                   server.expected, "the painted picture")
        finally:
            for worker in workers:
                worker.close()
            server.stop()
        results[(width, height)] = (loop, cold)
    _report(report, results, args.grabber_rounds)


def _median(samples):
    return statistics.median(samples) if samples else None


def _report(report, results, rounds):
    report.add("", "### In a loop against the kept-segment grabber, and the cold process "
               "against xwd", "",
               "Each contender in a loop is a long-lived worker timing its own captures of the "
               "whole screen; the cold ones are whole processes, timed from their launch to "
               "their reaping. %d rounds after a warm-up one, the order rotating each round; "
               "medians. The ratio in a loop is to the kept-segment grabber, the cold one to "
               "xwd. Other work on the machine (the load average above) widens the min-max "
               "spans; a noisy run is repeated before its figures are used." % rounds)
    for (width, height), (loop, cold) in results.items():
        for group, base_name in ((loop, "kept-segment"), (cold, "xwd-cold")):
            base = next((c for c in group if c.name == base_name and c.samples), None)
            base_median = _median(base.samples) if base else None
            cold_group = group is cold
            report.add("", "%d x %d, %s:" % (width, height, "cold process" if cold_group
                                              else "in a loop"), "",
                       "| contender | median ms | min ms | max ms | x %s |%s" % (
                           "xwd" if cold_group else "kept-segment",
                           " minor faults |" if cold_group else ""),
                       "| --- | ---: | ---: | ---: | ---: |%s" % (" ---: |" if cold_group else ""))
            for c in group:
                if not c.samples:
                    report.add("| %s | FAILED: %s | | | |" % (c.label, c.failure))
                    continue
                median = _median(c.samples)
                report.medians[("grabber-" + c.name, width, height)] = median
                ratio = "%.2f" % (median / base_median) if base_median else "-"
                report.add("| %s | %.2f | %.2f | %.2f | %s |%s" % (
                    c.label, median * 1e3, min(c.samples) * 1e3, max(c.samples) * 1e3, ratio,
                    " %.0f |" % _median(c.faults) if cold_group else ""))
            kept = next((c for c in loop if c.name == "kept-segment" and c.split), None)
            if not cold_group and kept:
                report.add("", "The kept-segment grabber's own split (means over the rounds): "
                           "the shared-memory image request %.2f ms, the file (open with "
                           "truncation, one write, close) %.2f ms."
                           % (kept.split[0] * 1e3, kept.split[1] * 1e3))
            ours = next((c for c in cold if c.name == "ours-cold" and c.phases), None)
            if cold_group and ours:
                report.add("", "Our cold process split by its own clock stamps (medians of each "
                           "phase over the same runs; they need not add up to the median "
                           "whole):", "")
                for i, phase in enumerate(PHASES):
                    value = _median([p[i] for p in ours.phases])
                    report.medians[("grabber-phase-%d" % i, width, height)] = value
                    report.add("- %s: %.2f ms" % (phase, value * 1e3))


def targets(medians, sizes, line, note):
    """The target lines of the kept-segment grabber and the cold process: `line(ok, text)`
    adds one, `note(text)` a line under it. False when nothing of this part was measured."""
    measured = False
    for w, h in sizes:
        ours = medians.get(("grabber-ours", w, h))
        kept = medians.get(("grabber-kept-segment", w, h))
        if ours and kept:
            measured = True
            line(ours <= 0.8 * kept, "%dx%d in a loop: ours (file + clipboard) %.2f ms = %.2f x "
                 "the kept-segment grabber's %.2f ms (target at most 0.8 x)"
                 % (w, h, ours * 1e3, ours / kept, kept * 1e3))
        cold, xwd = medians.get(("grabber-ours-cold", w, h)), medians.get(("grabber-xwd-cold", w, h))
        if cold and xwd:
            measured = True
            line(cold <= 0.8 * xwd, "%dx%d cold process: ours from python3 -c %.2f ms = %.2f x "
                 "xwd's %.2f ms (target at most 0.8 x)" % (w, h, cold * 1e3, cold / xwd, xwd * 1e3))
            phases = [medians.get(("grabber-phase-%d" % i, w, h)) for i in range(len(PHASES))]
            if all(p is not None for p in phases):
                note("  - where it goes: " + ", ".join(
                    "%s %.2f ms" % (name, p * 1e3) for name, p in zip(PHASES, phases)))
    return measured
