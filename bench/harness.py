"""The capture benchmark: our module and our routine against the floor and the peers, each on
a private X server holding a known picture, measured in alternation over several rounds.

Run through bench/run, which installs the tools and builds the programs first. Every tool's
output is decoded and compared with ours pixel for pixel: a fast wrong capture is worthless,
so any difference is reported loudly and makes the run fail.
"""

import argparse
import collections
import datetime
import os
import platform
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import grabber
import kept
import images
import layers
import portal
import profiling
import wayland
from display import BenchError, Worker, Xvfb, parse_size

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"  # Debian's: Pillow comes from its packages, our module is built for it
WORKER = os.path.join(HERE, "worker.py")


# --- the contenders ------------------------------------------------------------------------

class Tool:
    """One contender at one screen size: how to run it once, and where its capture goes."""

    def __init__(self, name, label, output=None, worker=None, argv=None, env=None, fresh=False):
        self.name, self.label, self.output = name, label, output
        self.worker, self.argv, self.env = worker, argv, env
        self.fresh = fresh  # the output is removed before each run, outside the timing
        self.samples = []
        self.failure = None

    def run_once(self, rect):
        if self.fresh and self.output and os.path.exists(self.output):
            os.unlink(self.output)
        if self.worker:
            return self.worker.capture(self.output, rect)
        start = time.perf_counter()
        try:
            done = subprocess.run(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        except subprocess.TimeoutExpired:
            raise BenchError("%s: no exit in 120 s" % self.name)
        took = time.perf_counter() - start
        if done.returncode != 0:
            raise BenchError("%s: exit %d: %s" % (self.name, done.returncode,
                                                   done.stderr.decode(errors="replace").strip()))
        return took


def ours_available(bindir):
    return {
        "native": os.path.exists(os.path.join(bindir, "bench_ours")),
        "module": any(n.startswith("_CaptureScreenshot") and n.endswith(".so")
                      for n in os.listdir(bindir)),
    }


def make_workers(names, bindir, env):
    argv = {
        "floor": [os.path.join(bindir, "bench_floor")],
        "ours-native": [os.path.join(bindir, "bench_ours")],
        "ours": [PYTHON, WORKER, "ours", bindir],
        "pillow": [PYTHON, WORKER, "pillow"],
        "pillow-raw": [PYTHON, WORKER, "pillow-raw"],
    }
    return {name: Worker(name, argv[name], env) for name in names}


IN_PROCESS = [
    ("ours", "ours: lib.CaptureScreenshot (file + clipboard)"),
    # Ours replaces an existing file in place; the others truncate it first. This row shows
    # ours where there is no file to replace.
    ("ours-new-file", "ours: lib.CaptureScreenshot to a file not there before"),
    ("ours-native", "ours: CaptureScreenshot from C++ (file + clipboard)"),
    ("floor", "floor: XCB, one request, flip, one write (no clipboard)"),
    ("pillow", "Pillow: ImageGrab.grab() + convert('RGBA') + save BMP"),
    ("pillow-raw", "Pillow: ImageGrab's raw BGRX + save BMP"),
]

WHOLE_PROCESS = [
    ("ours-process", "ours: fresh python3 -c, import + capture"),
    ("python-startup", "python3 -c pass (start-up alone)"),
    ("python-import", "python3 -c 'import _CaptureScreenshot'"),
    ("xwd", "xwd -root -silent -out"),
    ("import", "ImageMagick import -window root, 32-bit BMP"),
    ("ffmpeg", "ffmpeg -f x11grab -frames:v 1, bgra BMP"),
]


def make_tools(server, folder, bindir, available, workers):
    w, h = server.width, server.height
    out = lambda stem, ext=".bmp": os.path.join(folder, "%s-%dx%d%s" % (stem, w, h, ext))
    env = dict(server.env, PYTHONPATH=bindir)
    tools = []
    for name, label in IN_PROCESS:
        worker = workers.get("ours" if name == "ours-new-file" else name)
        if worker:
            tools.append(Tool(name, label, output=out(name), worker=worker,
                              fresh=name == "ours-new-file"))
    ours_code = "from _CaptureScreenshot import lib; raise SystemExit(lib.CaptureScreenshot(%r, 0, 0, %d, %d))"
    argv = {
        "ours-process": [PYTHON, "-c", ours_code % (out("ours-process"), w, h)],
        "python-startup": [PYTHON, "-c", "pass"],
        "python-import": [PYTHON, "-c", "import _CaptureScreenshot"],
        "xwd": ["xwd", "-root", "-silent", "-out", out("xwd", ".xwd")],
        "import": ["import", "-silent", "-window", "root", "-type", "TrueColorAlpha",
                   out("import")],
        "ffmpeg": ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab",
                   "-draw_mouse", "0", "-video_size", "%dx%d" % (w, h), "-i", server.display,
                   "-frames:v", "1", "-pix_fmt", "bgra", out("ffmpeg")],
    }
    outputs = {"ours-process": out("ours-process"), "xwd": out("xwd", ".xwd"),
               "import": out("import"), "ffmpeg": out("ffmpeg")}
    for name, label in WHOLE_PROCESS:
        if name in ("ours-process", "python-import") and not available["module"]:
            continue
        tools.append(Tool(name, label, output=outputs.get(name), argv=argv[name], env=env))
    return tools


# --- measuring -----------------------------------------------------------------------------

def alternate(tools, rounds, step, warmup=1, shuffler=None):
    """Runs every tool once a round, in an order that rotates from round to round, so that
    drift of the machine and the after-effects of one tool (dirty pages, a busy server) fall
    on all of them alike; with a random.Random as `shuffler`, in an order shuffled anew each
    round, since in a rotation each tool follows the same one in all rounds but one. The
    first rounds warm caches and are not kept."""
    for r in range(warmup + rounds):
        shift = r % len(tools)
        order = tools[shift:] + tools[:shift]
        if shuffler:
            shuffler.shuffle(order)
        for tool in order:
            if tool.failure:
                continue
            try:
                took = step(tool)
            except BenchError as error:
                tool.failure = str(error)
                print("FAILED %s" % error, file=sys.stderr)
                continue
            if r >= warmup:
                tool.samples.append(took)


def summary(samples):
    return statistics.median(samples), min(samples), max(samples)


def ms(seconds):
    return "%.2f" % (seconds * 1e3)


# --- checking ------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.lines = []
        self.failed = False

    def compare(self, what, path, reference, reference_name, record=True):
        try:
            problem = images.differences(images.decode_file(path), reference)
        except (OSError, images.FormatError) as error:
            problem = str(error)
        if problem:
            self.failed = True
            line = "**MISMATCH** %s vs %s: %s" % (what, reference_name, problem)
            print("\n!!! PIXEL MISMATCH: %s vs %s: %s\n" % (what, reference_name, problem),
                  file=sys.stderr)
        else:
            line = "same pixels: %s and %s" % (what, reference_name)
        if problem or record:
            self.lines.append(line)
        return not problem


def check_outputs(checks, tools, server):
    """Ours against the picture that was painted, and every other output against ours (or
    against the painted picture while ours is missing)."""
    size = "%dx%d" % (server.width, server.height)
    by_name = {t.name: t for t in tools}
    reference, reference_name = server.expected, "the painted picture"
    ours = next((by_name[n] for n in ("ours", "ours-native")
                 if n in by_name and not by_name[n].failure), None)
    if ours:
        checks.compare("ours %s" % size, ours.output, server.expected, "the painted picture")
        try:
            reference, reference_name = images.decode_file(ours.output), "ours"
        except (OSError, images.FormatError):
            pass
    for tool in tools:
        if tool.output and not tool.failure and tool is not ours:
            checks.compare("%s %s" % (tool.name, size), tool.output, reference, reference_name)


# --- the stages of a run -------------------------------------------------------------------

def run_sizes(args, folder, bindir, available, checks, report):
    results = {}
    for width, height in args.sizes:
        server = Xvfb(width, height, folder, os.path.join(bindir, "bench_paint"))
        names = ["floor", "pillow", "pillow-raw"]
        if available["native"]:
            names.append("ours-native")
        if available["module"]:
            names.append("ours")
        workers = {}
        try:
            workers = make_workers(names, bindir, server.env)
            tools = make_tools(server, folder, bindir, available, workers)
            rect = (0, 0, width, height)
            print("%dx%d: %d tools, %d rounds" % (width, height, len(tools), args.rounds),
                  file=sys.stderr)
            # In-process contenders alternate among themselves and whole processes among
            # themselves: the peers that start many threads or write from several processes
            # would otherwise disturb the in-process figures unevenly.
            for group in ([t for t in tools if t.worker], [t for t in tools if not t.worker]):
                alternate(group, args.rounds, lambda tool: tool.run_once(rect))
            check_outputs(checks, tools, server)
        finally:
            for worker in workers.values():
                worker.close()
            server.stop()
        results[(width, height)] = tools
    report.sizes(results)
    return results


def floor_and_ours(available):
    """The contenders of the scaling and thread runs: the floor and whichever of ours is built."""
    return ["floor"] + (["ours-native"] if available["native"] else []) + (
        ["ours"] if available["module"] else [])


SCALING_SIZES = [(64, 64), (128, 128), (256, 256), (512, 512), (1024, 1024), (1920, 1080),
                 (2560, 1440), (3840, 2160)]


def run_scaling(args, folder, bindir, available, checks, report):
    width, height = 3840, 2160
    server = Xvfb(width, height, folder, os.path.join(bindir, "bench_paint"))
    names = floor_and_ours(available)
    workers = {}
    rows = []
    try:
        workers = make_workers(names, bindir, server.env)
        for w, h in SCALING_SIZES:
            # Off the origin, so that the source offset is exercised as well.
            rect = ((width - w) // 3, (height - h) // 3, w, h)
            tools = [Tool(n, n, output=os.path.join(folder, "scale-%s-%dx%d.bmp" % (n, w, h)),
                          worker=workers[n]) for n in names]
            rows.append((rect, tools))
        # Alternate over sizes as well as tools: one round runs every size of every tool.
        cells = [(rect, tool) for rect, tools in rows for tool in tools]
        print("scaling: %d sizes, %d rounds" % (len(rows), args.scaling_rounds), file=sys.stderr)
        for r in range(1 + args.scaling_rounds):
            shift = (r * 7) % len(cells)
            for rect, tool in cells[shift:] + cells[:shift]:
                if tool.failure:
                    continue
                try:
                    took = tool.run_once(rect)
                except BenchError as error:
                    tool.failure = str(error)
                    print("FAILED %s" % error, file=sys.stderr)
                    continue
                if r:
                    tool.samples.append(took)
        for rect, tools in rows:
            x, y, w, h = rect
            reference = images.crop(server.expected, x, y, w, h)
            for tool in tools:
                if not tool.failure:
                    checks.compare("%s %dx%d at (%d, %d)" % (tool.name, w, h, x, y), tool.output,
                                   reference, "the painted picture")
    finally:
        for worker in workers.values():
            worker.close()
        server.stop()
    report.scaling(rows, names)
    return rows


THREAD_COUNTS = (1, 2, 4, 8)

# Our result codes from OpenClipboardError on are reported after the file was written.
FILE_WRITTEN = 9
RESULT_NAMES = dict(enumerate((
    "NoError", "CreateDCError", "CreateCompatibleDCError", "CreateCompatibleBitmapError",
    "SelectObjectError", "BitBltError", "GetObjectError", "GetDIBitsError", "CreateFileError",
    "OpenClipboardError", "EmptyClipboardError", "SetClipboardDataError")))


def measure_threads(args, folder, bindir, names, servers, checks, tag):
    """Each name's captures a second with each thread count, every thread capturing the whole
    screen of servers[i % len(servers)]: complete ones and files written, the failed calls by
    code, and the names whose worker broke."""
    width, height = servers[0].width, servers[0].height
    env = dict(servers[0].env)
    if len(servers) > 1:
        env["BENCH_THREAD_DISPLAYS"] = " ".join(server.display for server in servers)
    workers = {}
    rect = (0, 0, width, height)
    stem = os.path.join(folder, "threads" + tag.replace(" ", "-"))
    rates = {(n, c): [] for n in names for c in THREAD_COUNTS}  # complete captures a second
    files = {(n, c): [] for n in names for c in THREAD_COUNTS}  # files written a second
    failures = {(n, c): collections.Counter() for n in names for c in THREAD_COUNTS}
    broken = {}
    try:
        workers = make_workers(names, bindir, env)
        cells = [(n, c) for c in THREAD_COUNTS for n in names]
        print("threads%s: %d rounds of %.1f s" % (tag, args.thread_rounds, args.thread_seconds),
              file=sys.stderr)
        for r in range(args.thread_rounds):
            shift = r % len(cells)
            for name, count in cells[shift:] + cells[:shift]:
                if name in broken:
                    continue
                prefix = "%s-%s-%d-" % (stem, name, count)
                try:
                    captures, wall, failed = workers[name].threads(count, args.thread_seconds,
                                                                   prefix, rect)
                    written = sum(n for code, n in failed.items() if code >= FILE_WRITTEN)
                except BenchError as error:
                    broken[name] = str(error)
                    print("FAILED %s" % error, file=sys.stderr)
                    continue
                rates[(name, count)].append(captures / wall)
                files[(name, count)].append((captures + (written if name != "floor" else 0)) / wall)
                failures[(name, count)].update(failed)
        for name in names:
            if name in broken:
                continue
            for count in THREAD_COUNTS:
                same = 0
                for i in range(count):
                    path = "%s-%s-%d-%d.bmp" % (stem, name, count, i)
                    if not os.path.exists(path):
                        checks.failed = True
                        checks.lines.append("**MISSING** %s, %d threads%s: no file %d"
                                            % (name, count, tag, i))
                    elif checks.compare("%s, %d threads%s, file %d" % (name, count, tag, i),
                                        path, servers[0].expected, "the painted picture",
                                        record=False):
                        same += 1
                if same == count:
                    checks.lines.append("same pixels: all %d files of %s with %d threads%s and "
                                        "the painted picture" % (count, name, count, tag))
    finally:
        for worker in workers.values():
            worker.close()
    return rates, files, failures, broken


def run_threads(args, folder, bindir, available, checks, report):
    width, height = 1920, 1080
    paint = os.path.join(bindir, "bench_paint")
    names = floor_and_ours(available)
    server = Xvfb(width, height, folder, paint)
    try:
        measured = measure_threads(args, folder, bindir, names, [server], checks, "")
    finally:
        server.stop()
    report.threads(names, *measured)
    # The same with each thread on a server of its own, which then serves one request at a
    # time no longer for all of them, and has a clipboard of its own. The module is left out:
    # its threads share one environment, which interpreter code would change under them.
    apart = [name for name in names if name != "ours"]
    servers = []
    try:
        for _ in range(max(THREAD_COUNTS)):
            servers.append(Xvfb(width, height, folder, paint))
        measured = measure_threads(args, folder, bindir, apart, servers, checks, " apart")
    finally:
        for server in servers:
            server.stop()
    report.threads(apart, *measured, apart=True)


# --- the report ----------------------------------------------------------------------------

def command_output(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def package_version(name):
    return command_output(["dpkg-query", "-W", "-f=${Version}", name]) or "not installed"


def machine_description(folder):
    model = ""
    for line in command_output(["lscpu"]).splitlines():
        if line.startswith("Model name:"):
            model = line.split(":", 1)[1].strip()
    memory = ""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    os_name = ""
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    os_name = line.split("=", 1)[1].strip().strip('"')
    fs = command_output(["stat", "-f", "-c", "%T", folder])
    virt = command_output(["systemd-detect-virt"]) or "unknown"
    compiler = command_output(["c++", "--version"]).splitlines()[:1]
    # An exported tree has no history: its maker names the source in BENCH_SOURCE.
    commit = os.environ.get("BENCH_SOURCE") or "commit " + (
        command_output(["git", "-C", ROOT, "describe", "--always", "--dirty"]) or "unknown")
    load = " / ".join("%.2f" % x for x in os.getloadavg())
    return [
        "CPU: %s, %d cores online (virtualisation: %s); load average at the end %s (1 / 5 / 15 "
        "min; other work on the machine shows here)" % (model, os.cpu_count(), virt, load),
        "Memory: %s; kernel %s; %s" % (memory, platform.release(), os_name),
        "Output folder on %s (%s)" % (fs, folder),
        "Xvfb %s, depth 24; xwd (x11-apps) %s; ImageMagick %s; ffmpeg %s; Pillow (python3-pil) %s"
        % (package_version("xvfb"), package_version("x11-apps"), package_version("imagemagick"),
           package_version("ffmpeg"), package_version("python3-pil")),
        "Python %s (%s); compiler: %s; build type RelWithDebInfo (-O2 -g)"
        % (command_output([PYTHON, "-c", "import platform; print(platform.python_version())"]),
           PYTHON, compiler[0] if compiler else "?"),
        "Source: %s" % commit,
    ]


class Report:
    def __init__(self):
        self.lines = []
        self.medians = {}  # (name, width, height) -> median seconds
        self.targets = []

    def add(self, *lines):
        self.lines.extend(lines)

    def sizes(self, results):
        for (width, height), tools in results.items():
            by_name = {t.name: t for t in tools}
            for t in tools:
                if t.samples:
                    self.medians[(t.name, width, height)] = statistics.median(t.samples)
            for section, names, ours_name, fallback in (
                    ("in process", [n for n, _ in IN_PROCESS], "ours", "floor"),
                    ("as a whole process", [n for n, _ in WHOLE_PROCESS], "ours-process", "xwd")):
                base = ours_name if (ours_name, width, height) in self.medians else fallback
                base_median = self.medians.get((base, width, height))
                rounds = max((len(by_name[n].samples) for n in names if n in by_name), default=0)
                self.add("", "### %d x %d, %s (%d rounds; ratio = median / median of %s)"
                         % (width, height, section, rounds, "ours" if base == ours_name else
                            base + ", ours not measured"), "",
                         "| contender | median ms | min ms | max ms | x %s |" %
                         ("ours" if base == ours_name else base),
                         "| --- | ---: | ---: | ---: | ---: |")
                for name in names:
                    tool = by_name.get(name)
                    if tool is None:
                        continue
                    if tool.failure and not tool.samples:
                        self.add("| %s | FAILED: %s | | | |" % (tool.label, tool.failure))
                        continue
                    median, low, high = summary(tool.samples)
                    ratio = "%.2f" % (median / base_median) if base_median else "-"
                    self.add("| %s | %s | %s | %s | %s |" % (tool.label, ms(median), ms(low),
                                                             ms(high), ratio))

    def scaling(self, rows, names):
        self.add("", "### Time per capture against pixel count (4K screen, rectangle off the "
                 "origin; median ms)", "",
                 "| rectangle | pixels | " + " | ".join(names) + " | ours / floor |",
                 "| --- | ---: | " + " | ".join("---:" for _ in names) + " | ---: |")
        series = {n: [] for n in names}
        for (x, y, w, h), tools in rows:
            cells = []
            medians = {}
            for tool in tools:
                if tool.samples:
                    medians[tool.name] = statistics.median(tool.samples)
                    series[tool.name].append((w * h, medians[tool.name]))
                    cells.append(ms(medians[tool.name]))
                else:
                    cells.append("FAILED" if tool.failure else "-")
            ours = medians.get("ours", medians.get("ours-native"))
            ratio = "%.2f" % (ours / medians["floor"]) if ours and "floor" in medians else "-"
            self.add("| %d x %d | %d | %s | %s |" % (w, h, w * h, " | ".join(cells), ratio))
            for name, value in medians.items():
                self.medians[("scale-" + name, w, h)] = value
        self.add("", "Least-squares line through the medians (time = fixed + per-pixel x pixels):", "")
        for name in names:
            points = series[name]
            if len(points) < 3:
                continue
            fixed, slope, r2 = fit_line(points)
            self.add("- %s: fixed %.2f ms, %.2f ns a pixel (%.1f ms for the pixels of a 1080p "
                     "frame), R squared %.4f"
                     % (name, fixed * 1e3, slope * 1e9, slope * 1920 * 1080 * 1e3, r2))
            self.medians[("fit-" + name, 0, 0)] = (fixed, slope, r2)

    def threads(self, names, rates, files, failures, broken, apart=False):
        if apart:
            self.add("", "### The same, each thread on an Xvfb of its own", "",
                     "Thread i captures from server i, each with its own clipboard; every "
                     "server has the same picture. Ours keeps connections to four displays "
                     "at most, so with 8 threads some of its captures connect afresh.")
        else:
            self.add("", "### Captures per second at 1920 x 1080, N threads each writing its "
                     "own file (median of rounds; x = against 1 thread)", "",
                     "Complete captures (result NoError) a second; in brackets the files "
                     "written a second, counting the calls whose file was written before the "
                     "clipboard step failed, when there were any. Every thread captures from "
                     "the one Xvfb.")
        key = "threads-apart-" if apart else "threads-"
        self.add("", "| threads | " + " | ".join(names) + " |",
                 "| ---: | " + " | ".join("---:" for _ in names) + " |")
        for count in THREAD_COUNTS:
            cells = []
            for name in names:
                if name in broken:
                    cells.append("FAILED")
                    continue
                rate = statistics.median(rates[(name, count)])
                one = statistics.median(rates[(name, 1)])
                written = statistics.median(files[(name, count)])
                cell = "%.1f/s (x%.2f)" % (rate, rate / one if one else 0)
                if written > rate * 1.001:
                    cell += " [%.1f files/s]" % written
                cells.append(cell)
                self.medians[(key + name, count, 0)] = rate / one if one else 0
                self.medians[(key + "files-" + name, count, 0)] = written / one if one else 0
            self.add("| %d | %s |" % (count, " | ".join(cells)))
        refused = [(name, count, failures[(name, count)]) for name in names
                   for count in THREAD_COUNTS if failures[(name, count)]]
        if refused:
            self.add("", "Failed calls, by result code, over all rounds:", "")
            for name, count, codes in refused:
                self.add("- %s, %d threads: %s" % (name, count, ", ".join(
                    "%s %d" % (RESULT_NAMES.get(code, "code %d" % code), n)
                    for code, n in sorted(codes.items()))))
        for name, reason in broken.items():
            self.add("", "%s FAILED: %s" % (name, reason))

    def judge(self, sizes):
        m = self.medians
        out = []

        def line(ok, text):
            out.append("- %s %s" % ({True: "MET:", False: "NOT MET:", None: "NOT MEASURED:"}[ok], text))

        for w, h in sizes:
            ours, floor = m.get(("ours", w, h)), m.get(("floor", w, h))
            pillow = [m[k] for k in (("pillow", w, h), ("pillow-raw", w, h)) if k in m]
            if ours and floor:
                line(ours <= 1.5 * floor, "%dx%d in process: ours %.2f ms = %.2f x the floor "
                     "(target at most 1.5 x)" % (w, h, ours * 1e3, ours / floor))
            else:
                line(None, "%dx%d in process against the floor" % (w, h))
            if ours and pillow:
                best = min(pillow)
                line(ours <= 0.25 * best, "%dx%d in process: ours = %.2f x Pillow's faster grab "
                     "+ 32-bit save, %.2f ms (target at most 0.25 x)"
                     % (w, h, ours / best, best * 1e3))
            else:
                line(None, "%dx%d in process against Pillow" % (w, h))
            proc, xwd = m.get(("ours-process", w, h)), m.get(("xwd", w, h))
            if ("grabber-ours-cold", w, h) in m:
                pass  # judged with the grabber part's own runs, below
            elif proc and xwd:
                line(proc <= 0.8 * xwd, "%dx%d whole process: ours from python3 -c %.2f ms = "
                     "%.2f x xwd's %.2f ms (target at most 0.8 x)"
                     % (w, h, proc * 1e3, proc / xwd, xwd * 1e3))
                imported = m.get(("python-import", w, h))
                if proc > xwd and imported and ours:
                    out.append("  - where it goes: the interpreter's start-up and our import "
                               "alone take %.2f ms, %.0f%% of xwd's whole run; the rest, a "
                               "capture in a fresh process and the exit, takes %.2f ms (a "
                               "capture in a running process: %.2f ms)"
                               % (imported * 1e3, 100 * imported / xwd, (proc - imported) * 1e3,
                                  ours * 1e3))
            else:
                line(None, "%dx%d whole process against xwd" % (w, h))
        grabber.targets(m, sizes, line, out.append)
        small = m.get(("scale-ours", 64, 64))
        fit = m.get(("fit-ours", 0, 0))
        if small is not None and fit:
            line(small < 2e-3 and fit[2] >= 0.99,
                 "scaling: ours %.2f ms at 64 x 64 (target under 2 ms); the line through the "
                 "medians has a fixed cost of %.2f ms and R squared %.4f (target: linear, taken "
                 "as at least 0.99)" % (small * 1e3, fit[0] * 1e3, fit[2]))
        else:
            line(None, "scaling of ours")
        four = m.get(("threads-ours", 4, 0))
        files = m.get(("threads-files-ours", 4, 0))
        if files:
            line(files >= 2.5, "threads: ours with 4 threads writes %.2f x the files a second of "
                 "one, the calls refused the clipboard included (target at least 2.5 x)" % files)
        else:
            line(None, "threads of ours")
        if four:
            floor = m.get(("threads-floor", 4, 0))
            out.append("  - complete captures (no target: a call that finds the clipboard open "
                       "is refused at once, its file complete): ours with 4 threads %.2f x one%s"
                       % (four, "; the floor, which has no clipboard step and shares the one X "
                          "server, %.2f x" % floor if floor else ""))
        apart = [(name, m.get(("threads-apart-files-" + name, 4, 0)))
                 for name in ("floor", "ours-native")]
        if any(ratio for _, ratio in apart):
            out.append("  - each thread on an Xvfb of its own (no target), files with 4 threads "
                       "against one: " + ", ".join("%s %.2f x" % (name, ratio)
                                                   for name, ratio in apart if ratio))
        self.targets = out


def fit_line(points):
    """Least squares: the fixed cost, the cost a pixel, and R squared."""
    n = len(points)
    mx = sum(p for p, _ in points) / n
    my = sum(t for _, t in points) / n
    slope = sum((p - mx) * (t - my) for p, t in points) / sum((p - mx) ** 2 for p, _ in points)
    fixed = my - slope * mx
    residual = sum((t - (fixed + slope * p)) ** 2 for p, t in points)
    spread = sum((t - my) ** 2 for _, t in points)
    return fixed, slope, 1 - residual / spread if spread else 1.0


# --- the Wayland section (bench/wayland.py) -----------------------------------------------

def run_wayland(args, bindir, checks):
    """The Wayland rows on a headless sway of each size: the report's lines and its targets."""
    if "wayland" in args.skip:
        return [], []
    lines, medians = wayland.section(bindir, args.sizes, args.wayland_rounds,
                                     args.wayland_step_captures, checks)
    return lines, wayland.targets(medians, args.sizes)


# --- main ----------------------------------------------------------------------------------

PARTS = ["sizes", "scaling", "threads", "grabber", "wayland", "layers", "kept", "portal"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--sizes", nargs="+", type=parse_size, default=[(1920, 1080), (3840, 2160)])
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--scaling-rounds", type=int, default=15)
    parser.add_argument("--thread-rounds", type=int, default=5)
    parser.add_argument("--thread-seconds", type=float, default=0.5)
    parser.add_argument("--skip", nargs="*", default=[], choices=PARTS)
    parser.add_argument("--only", nargs="+", default=None, choices=PARTS,
                        help="run these parts alone (and no profile)")
    parser.add_argument("--grabber-rounds", type=int, default=31,
                        help="rounds of the kept-segment grabber and the cold process")
    parser.add_argument("--kept-rounds", type=int, default=21,
                        help="rounds of the display layer's levers (bench/kept.py)")
    parser.add_argument("--kept-threads", nargs="*", type=int, default=[],
                        help="the part \"kept\" adds a row for each count of threads every "
                        "pixel read is split among")
    parser.add_argument("--wayland-rounds", type=int, default=21,
                        help="rounds of the Wayland rows at each size")
    parser.add_argument("--wayland-step-captures", type=int, default=20,
                        help="captures of the steps of ours on Wayland at each size")
    parser.add_argument("--portal-rounds", type=int, default=15,
                        help="rounds of the part \"portal\" on GNOME and KDE (bench/portal.py)")
    parser.add_argument("--portal-before", type=os.path.abspath,
                        help="the part \"portal\" times this bin folder's module beside ours")
    parser.add_argument("--layers-rounds", type=int, default=21,
                        help="rounds of the clipboard's layers against the plain path")
    parser.add_argument("--layers-variant", action="append", default=[], type=layers.parse_variant,
                        help="NAME=BINDIR: a build with a clipboard layer off (bench/layers.py)")
    parser.add_argument("--layers-configs", nargs="+", choices=layers.CONFIG_NAMES,
                        help="the part \"layers\" measures these alone")
    parser.add_argument("--layers-samples", help="the part \"layers\" writes its samples here")
    parser.add_argument("--out-dir", default=None, help="where the captures go (default: /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the captures")
    parser.add_argument("--results", help="write the report to this Markdown file")
    parser.add_argument("--command", default=" ".join(sys.argv), help="the command to record")
    parser.add_argument("--note", action="append", default=[], help="a line for the report")
    parser.add_argument("--no-profile", action="store_true",
                        help="leave out the profile of ours (bench/profiling.py) at the end")
    parser.add_argument("--profile-captures", type=int, default=30)
    args = parser.parse_args()
    if args.only:
        args.skip = [part for part in PARTS if part not in args.only]
        args.no_profile = True

    bindir = os.path.abspath(args.bin)
    available = ours_available(bindir)
    folder = tempfile.mkdtemp(prefix="capture-bench-", dir=args.out_dir)
    checks, report = Checks(), Report()
    started = datetime.datetime.now(datetime.timezone.utc)
    try:
        if "sizes" not in args.skip:
            run_sizes(args, folder, bindir, available, checks, report)
        if "scaling" not in args.skip:
            run_scaling(args, folder, bindir, available, checks, report)
        if "threads" not in args.skip:
            run_threads(args, folder, bindir, available, checks, report)
        if "grabber" not in args.skip:
            grabber.run(args, folder, bindir, available, checks, report)
        if "kept" not in args.skip:
            kept.run(args, folder, bindir, available, checks, report)
        wayland_lines, wayland_targets = run_wayland(args, bindir, checks)
        if "portal" not in args.skip:
            wayland_lines += portal.run(args, bindir, checks)
        layer_lines, layer_targets = [], []
        if "layers" not in args.skip and available["native"]:
            layer_lines, layer_targets = layers.run(args, folder, bindir, checks, images)
        machine = machine_description(folder)
        profile = []
        if not args.no_profile and available["native"]:
            print("profile: %d captures a size" % args.profile_captures, file=sys.stderr)
            profile = profiling.report(bindir, args.sizes, args.profile_captures,
                                       profiling.SECTIONS)
    finally:
        if args.keep:
            print("captures kept in %s" % folder, file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    report.judge(args.sizes)

    missing = [what for what, there in (("our routine from C++ (bench_ours)", available["native"]),
                                        ("our module (_CaptureScreenshot)", available["module"]))
               if not there]
    text = ["# Capture benchmark results", "",
            "Made by `%s` on %s." % (args.command, started.strftime("%Y-%m-%d %H:%M UTC")), "",
            "## Machine", ""] + ["- " + line for line in machine]
    if args.note:
        text += [""] + args.note
    if missing:
        text += ["", "**Not measured, not built yet:** %s." % "; ".join(missing)]
    text += ["", "## Targets", ""] + report.targets + wayland_targets + layer_targets
    text += ["", "## Pixel checks", "",
             "Every output decoded and compared with ours pixel for pixel (the fourth byte of a "
             "pixel, unused at depth 24, left out): %s." % (
                 "**MISMATCHES FOUND**" if checks.failed else "all the same"), ""]
    text += ["- " + line for line in checks.lines]
    text += ["", "## Measurements"] + report.lines + layer_lines + profile + wayland_lines
    output = "\n".join(text) + "\n"
    print(output)
    if args.results:
        with open(args.results, "w") as f:
            f.write(output)
    if checks.failed:
        print("\n!!! PIXEL MISMATCHES: see the pixel checks above\n", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
