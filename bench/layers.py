"""The harness's part "layers": the clipboard's speed machinery against the plain path.

The whole call a user makes, by bench_layers: the capture to a file and the clipboard in a
loop in one process, then a paste that must see the new image. Contenders:
- ours as built, with every layer;
- ours with the running-owner handover off: the reader takes CLIPBOARD between captures, so
  the owner exits and the next capture starts a new one and hands the image to it;
- builds of the same program with a layer switched off, given with --layers-variant
  NAME=BINDIR (bench_layers and the owner program built from a patched tree; see
  docs/design.md for the patches);
- the floor and Pillow's faster grab, the references of the in-process targets.
Every contender has a private Xvfb of its own, so that no owner of one serves another's
captures; the rounds alternate among them, and the ratios are taken in the same run.
"""

import json
import os
import random
import statistics
import subprocess
import sys
import time

from display import BenchError, Worker, Xvfb

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

# (tag, screen, rectangles): captures on a screen of that size, of the rectangles in turn.
# "mixed" alternates two sizes, so that no capture finds memory of its own size in the owner:
# the path the layers take when the user's rectangles change.
CONFIGS = [
    ("1920x1080", (1920, 1080), [(0, 0, 1920, 1080)]),
    ("3840x2160", (3840, 2160), [(0, 0, 3840, 2160)]),
    ("64x64", (1920, 1080), [(640, 360, 64, 64)]),
    ("mixed", (3840, 2160), [(0, 0, 3840, 2160), (960, 540, 1920, 1080)]),
]

# What --layers-configs chooses from: the configurations above and the whole process.
CONFIG_NAMES = [tag for tag, _, _ in CONFIGS] + ["process"]

PRODUCT = "all layers"
CONTROL = "control"
NO_HANDOVER = "(a) off"

# The variants a patched build stands for, and whether the reader takes the clipboard
# between captures for it (docs/design.md has the patches).
VARIANTS = {
    "before": ("the build before the change under test, as it was built (its own owner program)",
               False),
    "twice": ("(b) off: the pixel read's frame not lent, the pixels read again into a frame of "
              "the clipboard's own", False),
    "unkept": ("(c) off: no frame kept, each block a fresh memory file, the pixels read once "
               "into it", False),
    "inline-zero": ("(d) off: a block zeroes its kept frame itself, in the capture", False),
}


def parse_variant(text):
    name, _, bindir = text.partition("=")
    if name not in VARIANTS or not bindir:
        raise ValueError("--layers-variant NAME=BINDIR, NAME one of %s" % ", ".join(VARIANTS))
    return name, os.path.abspath(bindir)


class Contender:
    def __init__(self, name, label, argv=None, kind="layers"):
        self.name, self.label, self.argv, self.kind = name, label, argv, kind
        self.server = self.worker = self.output = None
        self.calls, self.ready, self.pasted = [], [], []
        self.failure = None
        self.count = 0
        self.last = None  # the rectangle of the capture in the output file

    def start(self, screen, folder, paint, tag):
        self.server = Xvfb(screen[0], screen[1], folder, paint)
        self.worker = Worker(self.name, self.argv, self.server.env)
        self.output = os.path.join(folder, "layers-%s-%s.bmp" % (
            "".join(c if c.isalnum() else "-" for c in self.name), tag))

    def run_once(self, rects):
        rect = rects[self.count % len(rects)]
        self.count += 1
        self.last = rect
        request = "capture %s %d %d %d %d" % ((self.output,) + tuple(rect))
        words = self.worker.ask(request)
        self.calls.append(float(words[0]))
        if self.kind == "layers":
            self.ready.append(float(words[1]))
            self.pasted.append(float(words[2]))

    def stop(self):
        if self.worker:
            self.worker.close()
        if self.server:
            self.server.stop()


def contenders(bindir, variants):
    found = [Contender(PRODUCT, "ours as built: every layer",
                       [os.path.join(bindir, "bench_layers")]),
             # The same again: how far two runs of one program differ here, by chance or by
             # their place in the rounds.
             Contender(CONTROL, "ours as built again (control: the noise between equals)",
                       [os.path.join(bindir, "bench_layers")]),
             Contender(NO_HANDOVER, "(a) off: another client takes CLIPBOARD between captures "
                       "(the owner exits; the next capture starts one)",
                       [os.path.join(bindir, "bench_layers"), "--steal"])]
    for name, variant_bin in variants:
        label, steal = VARIANTS[name]
        found.append(Contender(name, label, [os.path.join(variant_bin, "bench_layers")] +
                               (["--steal"] if steal else [])))
    found.append(Contender("floor", "floor: XCB, one request, flip, one write (no clipboard)",
                           [os.path.join(bindir, "bench_floor")], kind="reference"))
    found.append(Contender("kept-segment", "the kept-segment grabber: one connection and one "
                           "MIT-SHM segment for the run, one write (no clipboard)",
                           [os.path.join(bindir, "bench_kept_segment")], kind="reference"))
    found.append(Contender("pillow-raw", "Pillow: ImageGrab's raw BGRX + save BMP",
                           [PYTHON, os.path.join(HERE, "worker.py"), "pillow-raw"],
                           kind="reference"))
    return found


def alternate(group, rects, rounds, tag, warmup=2):
    """Every contender once a round, in an order shuffled anew each round (the same in every
    run): a rotation would keep each contender after the same one, and the heavy references
    leave the machine busier for whoever follows. The first rounds start the owners and are
    not kept."""
    shuffler = random.Random(tag)
    for r in range(warmup + rounds):
        order = list(group)
        shuffler.shuffle(order)
        for contender in order:
            if contender.failure:
                continue
            try:
                contender.run_once(rects)
            except BenchError as error:
                contender.failure = str(error)
                print("FAILED layers %s: %s" % (tag, error), file=sys.stderr)
            if r < warmup:
                del contender.calls[:], contender.ready[:], contender.pasted[:]


def measure(args, folder, bindir, tag, screen, rects):
    group = contenders(bindir, args.layers_variant)
    try:
        for contender in group:
            contender.start(screen, folder, os.path.join(bindir, "bench_paint"), tag)
        print("layers %s: %d contenders, %d rounds" % (tag, len(group), args.layers_rounds),
              file=sys.stderr)
        alternate(group, rects, args.layers_rounds, tag)
    finally:
        for contender in group:
            contender.stop()
    return group


def check(checks, group, tag, images):
    for contender in group:
        if contender.failure or not contender.server or not contender.last:
            continue
        x, y, w, h = contender.last
        reference = images.crop(contender.server.expected, x, y, w, h)
        checks.compare("layers %s, %s" % (tag, contender.name), contender.output, reference,
                       "the painted picture")


# --- the whole process: a fresh interpreter imports the module and captures -------------------

OURS_CODE = ("from _CaptureScreenshot import lib; "
             "raise SystemExit(lib.CaptureScreenshot(%r, 0, 0, %d, %d))")


class ProcessContender:
    """A fresh python3 -c capture with a build's module (the next one hands its image to the
    owner the last one left), or xwd; with `steal`, a helper of the display takes CLIPBOARD
    before each run, outside the timing, so that every run starts an owner of its own."""

    def __init__(self, name, label, module_bin=None, steal=False, helper_bin=None):
        self.name, self.label, self.module_bin, self.steal = name, label, module_bin, steal
        self.helper_bin = helper_bin
        self.server = self.helper = self.output = self.argv = None
        self.calls, self.ready, self.pasted = [], [], []
        self.failure, self.last = None, None

    def start(self, screen, folder, paint, tag):
        w, h = screen
        self.server = Xvfb(w, h, folder, paint)
        self.env = dict(self.server.env)
        stem = "".join(c if c.isalnum() else "-" for c in self.name)
        if self.module_bin:
            self.output = os.path.join(folder, "layers-process-%s-%s.bmp" % (stem, tag))
            self.argv = [PYTHON, "-c", OURS_CODE % (self.output, w, h)]
            self.env["PYTHONPATH"] = self.module_bin
        else:
            self.output = os.path.join(folder, "layers-process-%s-%s.xwd" % (stem, tag))
            self.argv = ["xwd", "-root", "-silent", "-out", self.output]
        if self.steal:
            self.helper = Worker(self.name + " helper",
                                 [os.path.join(self.helper_bin, "bench_layers")], self.env)

    def run_once(self, rects):
        if self.helper:
            self.helper.ask("steal")
        start = time.perf_counter()
        try:
            done = subprocess.run(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        except subprocess.TimeoutExpired:
            raise BenchError("%s: no exit in 60 s" % self.name)
        took = time.perf_counter() - start
        if done.returncode != 0:
            raise BenchError("%s: exit %d: %s" % (self.name, done.returncode,
                                                   done.stderr.decode(errors="replace").strip()))
        self.calls.append(took)
        self.last = rects[0]

    def stop(self):
        if self.helper:
            self.helper.close()
        if self.server:
            self.server.stop()


def process_contenders(bindir, variants):
    found = [ProcessContender(PRODUCT, "ours as built: fresh python3 -c, import + capture",
                              module_bin=bindir),
             ProcessContender(CONTROL, "ours as built again (control)", module_bin=bindir),
             ProcessContender(NO_HANDOVER, "(a) off: the same, another client taking CLIPBOARD "
                              "before each run", module_bin=bindir, steal=True, helper_bin=bindir)]
    for name, variant_bin in variants:
        if any(n.startswith("_CaptureScreenshot") and n.endswith(".so")
               for n in os.listdir(variant_bin)):
            label, steal = VARIANTS[name]
            found.append(ProcessContender(name, label.split(":")[0] + ": the same",
                                          module_bin=variant_bin, steal=steal,
                                          helper_bin=bindir))
    found.append(ProcessContender("xwd", "xwd -root -silent -out"))
    return found


def run_processes(args, folder, bindir, checks, images, lines, medians, failures):
    lines += ["", "### Whole process: a fresh `python3 -c` imports the module and captures the "
              "screen (%d alternated rounds after 2 of warm-up; ms)" % args.layers_rounds, "",
              "| contender | 1920 x 1080 | x | 3840 x 2160 | x |",
              "| --- | ---: | ---: | ---: | ---: |"]
    cells = {}
    for screen in ((1920, 1080), (3840, 2160)):
        tag = "process-%dx%d" % screen
        group = process_contenders(bindir, args.layers_variant)
        rects = [(0, 0) + screen]
        try:
            for contender in group:
                contender.start(screen, folder, os.path.join(bindir, "bench_paint"), tag)
            print("layers %s: %d contenders, %d rounds" % (tag, len(group), args.layers_rounds),
                  file=sys.stderr)
            alternate(group, rects, args.layers_rounds, tag)
            for contender in group:
                if contender.failure or not contender.last:
                    continue
                checks.compare("layers %s, %s" % (tag, contender.name), contender.output,
                               contender.server.expected, "the painted picture")
        finally:
            for contender in group:
                contender.stop()
        base = median(group[0].calls)
        for contender in group:
            if contender.failure:
                failures.append("%s, %s: %s" % (tag, contender.name, contender.failure))
                continue
            value = median(contender.calls)
            medians[(contender.name, tag)] = [value]
            cells.setdefault(contender.label, []).extend(
                [ms(value), "%.2f" % (value / base) if base else ""])
    for label, values in cells.items():
        lines.append("| %s | %s |" % (label, " | ".join(values + [""] * (4 - len(values)))))


def ms(seconds):
    return "%.2f" % (seconds * 1e3)


def median(values):
    return statistics.median(values) if values else None


def run(args, folder, bindir, checks, images):
    """Measures every configuration; returns the report's lines and its targets lines."""
    lines = ["", "## The clipboard's layers against the plain path", "",
             "The whole call by `bench_layers`, %d alternated rounds after 2 of warm-up, every "
             "contender on a private Xvfb of its own: *call* is CaptureScreenshot to a file and "
             "the clipboard; *ready*, until a reader's paste of TIMESTAMP shows the new "
             "image's claim; *paste*, until the reader has the whole image/bmp, checked "
             "against the file. Medians in ms; x = against ours as built, in the same rounds. "
             "The layers: (a) the running owner takes the next call, (b) the frame the pixel read "
             "went into lent to the owner as it is (the pixels converted once), (c) frames kept "
             "from capture to capture, two of a size taking turns, (d) the store's thread that "
             "zeroes the frames that come free." % args.layers_rounds]
    medians = {}
    failures = []
    load_before = os.getloadavg()
    chosen = args.layers_configs or CONFIG_NAMES
    samples = {}
    for tag, screen, rects in CONFIGS:
        if tag not in chosen:
            continue
        group = measure(args, folder, bindir, tag, screen, rects)
        check(checks, group, tag, images)
        samples[tag] = {c.name: [c.calls, c.ready, c.pasted] for c in group}
        product = next(c for c in group if c.name == PRODUCT)
        base = [median(product.calls), median(product.ready), median(product.pasted)]
        lines += ["", "### %s (%s, in turn, on a %d x %d screen)" % (tag, ", ".join(
                      "%d x %d at (%d, %d)" % (w, h, x, y) for x, y, w, h in rects),
                      screen[0], screen[1]), "",
                  "| contender | call | ready | paste | call x | ready x | paste x |",
                  "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for contender in group:
            if contender.failure:
                failures.append("%s, %s: %s" % (tag, contender.name, contender.failure))
                lines.append("| %s | FAILED | | | | | |" % contender.label)
                continue
            values = [median(contender.calls), median(contender.ready),
                      median(contender.pasted)]
            cells = [ms(v) if v is not None else "" for v in values]
            ratios = ["%.2f" % (v / b) if v is not None and b else ""
                      for v, b in zip(values, base)]
            lines.append("| %s | %s | %s |" % (contender.label, " | ".join(cells),
                                               " | ".join(ratios)))
            medians[(contender.name, tag)] = values
    if "process" in chosen:
        run_processes(args, folder, bindir, checks, images, lines, medians, failures)
    if args.layers_samples:
        with open(args.layers_samples, "w") as f:
            json.dump(samples, f)
    lines += ["", "Load average (1 / 5 / 15 min) at this part's start %s, at its end %s: other "
              "engineers build on this machine at the same time, hence the alternated rounds "
              "and the ratios." % tuple(" / ".join("%.2f" % x for x in load)
                                       for load in (load_before, os.getloadavg()))]
    for failure in failures:
        lines += ["", "FAILED %s" % failure]
    return lines, judge(medians)


def judge(medians):
    """The in-process targets, met or not with each layer off (the routine from C++ in a loop,
    as the module's call is the same routine)."""
    out = []
    names = [PRODUCT, NO_HANDOVER] + [n for n in VARIANTS if any(k[0] == n for k in medians)]

    def line(ok, text):
        out.append("- %s layers: %s" % ("MET:" if ok else "NOT MET:", text))

    for name in names:
        for tag in ("1920x1080", "3840x2160"):
            ours, floor = medians.get((name, tag)), medians.get(("floor", tag))
            pillow = medians.get(("pillow-raw", tag))
            kept = medians.get(("kept-segment", tag))
            if ours and kept:
                line(ours[0] <= 0.8 * kept[0], "%s, %s: the call %.2f ms = %.2f x the "
                     "kept-segment grabber's (target at most 0.8 x)"
                     % (tag, name, ours[0] * 1e3, ours[0] / kept[0]))
            if ours and floor:
                line(ours[0] <= 1.5 * floor[0], "%s, %s: the call %.2f ms = %.2f x the floor "
                     "(target at most 1.5 x)" % (tag, name, ours[0] * 1e3, ours[0] / floor[0]))
            if ours and pillow:
                line(ours[0] <= 0.25 * pillow[0], "%s, %s: the call = %.2f x Pillow's faster "
                     "grab + 32-bit save (target at most 0.25 x)" % (tag, name,
                                                                   ours[0] / pillow[0]))
        for screen in ("1920x1080", "3840x2160"):
            tag = "process-" + screen
            ours, xwd = medians.get((name, tag)), medians.get(("xwd", tag))
            if ours and xwd:
                line(ours[0] <= 0.8 * xwd[0], "%s whole process, %s: ours from python3 -c "
                     "%.2f ms = %.2f x xwd's %.2f ms (target at most 0.8 x)"
                     % (screen, name, ours[0] * 1e3, ours[0] / xwd[0], xwd[0] * 1e3))
        small = medians.get((name, "64x64"))
        if small:
            line(small[0] < 2e-3, "64x64, %s: the call %.2f ms (target under 2 ms)"
                 % (name, small[0] * 1e3))
    return out
