"""The benchmark's Wayland section: our capture against the screencopy floor and the peers a
Wayland user would pick (grim to a file, grim piped into wl-copy for the clipboard), on a
headless sway of its own at each size, showing a known wallpaper.

sway refuses to run as root: when the harness runs as root, the compositor and every
contender run as the unprivileged user (uid 65534), switched to in the child before its
program starts, so that no contender pays for an extra program. Each contender's picture is
decoded and compared with ours pixel for pixel, and the clipboard is read back with wl-paste.
"""

import collections
import io
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import images
from display import BenchError, Worker

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
WORKER = os.path.join(HERE, "wl_worker.py")
USER = 65534 if os.geteuid() == 0 else None
FILE_WRITTEN = 9  # our result codes from OpenClipboardError on come after the file is written
RESULT_NAMES = {9: "OpenClipboardError", 10: "EmptyClipboardError", 11: "SetClipboardDataError"}
START_LIMIT = 60  # seconds for sway to show its wallpaper
# Before each timed run the compositor is left idle this long (three frames at the headless
# output's 60 Hz): a capture that follows another at once waits for the compositor's next
# frame and for the work of the one before, which one capture on an idle desktop does not.
IDLE = 0.05


def as_user():
    """What subprocess needs to start a program as the unprivileged user."""
    if USER is None:
        return {}
    return {"user": USER, "group": USER, "extra_groups": []}


def give_to_user(path):
    if USER is not None:
        os.chown(path, USER, USER)


# --- the picture ---------------------------------------------------------------------------

def pattern(width, height):
    """The wallpaper, as the pixel bytes of a binary PPM (red, green, blue, rows top first),
    and as the benchmark's images.Image (blue, green, red, zero). Neighbouring pixels and the
    three channels all differ, so that a shifted, flipped or swapped picture cannot pass."""
    shifts = [bytes((i + k) & 255 for i in range(256)) for k in range(256)]  # adds k

    def channel(a, b, c):  # (a x + b y + c) & 255, a row at a time, at C speed
        base = bytes((a * x) & 255 for x in range(width))
        return [base.translate(shifts[(b * y + c) & 255]) for y in range(height)]

    red, green, blue = channel(7, 3, 0), channel(5, 11, 60), channel(13, 2, 120)
    rgb = bytearray(width * height * 3)
    bgrx_rows = []
    for y in range(height):
        row = bytearray(width * 4)
        row[0::4], row[1::4], row[2::4] = blue[y], green[y], red[y]
        bgrx_rows.append(bytes(row))
        at = y * width * 3
        rgb[at:at + width * 3:3], rgb[at + 1:at + width * 3:3] = red[y], green[y]
        rgb[at + 2:at + width * 3:3] = blue[y]
    return bytes(rgb), images.Image(width, height, bgrx_rows)


def from_rgb(data, width, height):
    """images.Image of tightly packed red, green, blue rows, top first."""
    if len(data) < width * height * 3:
        raise images.FormatError("%d bytes for a %dx%d picture" % (len(data), width, height))
    rows = []
    for y in range(height):
        rgb = data[y * width * 3:(y + 1) * width * 3]
        row = bytearray(width * 4)
        row[0::4], row[1::4], row[2::4] = rgb[2::3], rgb[1::3], rgb[0::3]
        rows.append(bytes(row))
    return images.Image(width, height, rows)


def decode_ppm(data):
    fields, at = [], 2
    if data[:2] != b"P6":
        raise images.FormatError("not a binary PPM")
    while len(fields) < 3:  # width, height, the largest value; comments are not written here
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while data[end:end + 1].isdigit():
            end += 1
        if end == at:
            raise images.FormatError("bad PPM header")
        fields.append(int(data[at:end]))
        at = end
    if fields[2] != 255:
        raise images.FormatError("PPM of largest value %d is not decoded" % fields[2])
    return from_rgb(data[at + 1:], fields[0], fields[1])


def decode_png(data):
    from PIL import Image  # Debian's python3-pil, which the benchmark installs

    with Image.open(io.BytesIO(data)) as picture:
        picture.load()
        rgb = picture.convert("RGB")
        return from_rgb(rgb.tobytes(), rgb.width, rgb.height)


def decode(data):
    if data[:2] == b"P6":
        return decode_ppm(data)
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return decode_png(data)
    return images.decode_bmp(data)


# --- the compositor ------------------------------------------------------------------------

class HeadlessSway:
    """A headless sway of one output of the given size, with the pattern as its wallpaper, as
    the Wayland tests run it: the unprivileged user, a private runtime folder, the pixman
    renderer, no input devices, no XWayland."""

    def __init__(self, width, height, folder):
        self.width, self.height = width, height
        self.folder = os.path.join(folder, "sway-%dx%d" % (width, height))
        self.runtime = os.path.join(self.folder, "run")
        self.out = os.path.join(self.folder, "out")
        os.mkdir(self.folder, 0o755)
        os.mkdir(self.runtime, 0o700)
        os.mkdir(self.out, 0o755)
        give_to_user(self.runtime)
        give_to_user(self.out)
        rgb, self.expected = pattern(width, height)
        self.wallpaper_pixels = rgb
        wallpaper = os.path.join(self.folder, "wallpaper.ppm")
        with open(wallpaper, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height) + rgb)
        config = os.path.join(self.folder, "config")
        with open(config, "w") as f:
            f.write("xwayland disable\noutput HEADLESS-1 resolution %dx%d position 0 0 scale 1 "
                    "bg %s center\n" % (width, height, wallpaper))
        self.log = os.path.join(self.folder, "sway.log")
        env = {"XDG_RUNTIME_DIR": self.runtime, "HOME": self.folder, "PATH": "/usr/bin:/bin",
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
               "WLR_RENDERER": "pixman"}
        with open(self.log, "w") as log:
            # A session of its own: sway, its swaybg and what they start end together.
            self.process = subprocess.Popen(["sway", "-c", config], env=env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True, **as_user())
        try:
            self.env = self._wait_for_socket()
            self._wait_for_wallpaper()
        except BaseException:
            self.stop()
            raise

    def _wait_for_socket(self):
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise BenchError("sway at %dx%d ended at start: %s"
                                 % (self.width, self.height, self._log_tail()))
            names = [n for n in os.listdir(self.runtime)
                     if n.startswith("wayland-") and "." not in n]
            if names:
                return {"WAYLAND_DISPLAY": names[0], "XDG_RUNTIME_DIR": self.runtime,
                        "HOME": self.out, "PATH": "/usr/bin:/bin"}
            time.sleep(0.02)
        raise BenchError("sway at %dx%d made no socket: %s"
                         % (self.width, self.height, self._log_tail()))

    def _wait_for_wallpaper(self):
        """Until grim shows the wallpaper pixel for pixel (the first frames are one grey)."""
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            shown = self.run(["grim", "-t", "ppm", "-"], capture=True)
            if shown.returncode == 0 and shown.stdout.endswith(self.wallpaper_pixels) and \
                    shown.stdout.startswith(b"P6"):
                return
            time.sleep(0.05)
        raise BenchError("sway at %dx%d never showed its wallpaper: %s"
                         % (self.width, self.height, self._log_tail()))

    def _log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-1500:]
        except OSError:
            return "(no log)"

    def run(self, argv, capture=False, env=None, timeout=120):
        return subprocess.run(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout, cwd=self.out,
                              **as_user())

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        # What sway's session started and left running (swaybg) ends too; the clipboard
        # servers, ours and wl-copy's, end with their connection to the compositor.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --- the contenders ------------------------------------------------------------------------

class LineWorker(Worker):
    """A long-lived in-process contender speaking worker_loop.h's protocol, as the user; its
    answers are taken whole, error lines too."""

    def __init__(self, name, argv, env):
        super().__init__(name, argv, env, **as_user())

    ask = Worker.exchange

    def capture(self, path, rect):
        """The seconds the capture took and its result code (0 where the worker has none)."""
        words = self.ask("capture %s %d %d %d %d" % ((path,) + tuple(rect)))
        if words[:2] == ["error", "result"] and len(words) > 2 and int(words[2]) >= FILE_WRITTEN:
            raise BenchError("%s: result %s; this worker times complete captures only"
                             % (self.name, RESULT_NAMES.get(int(words[2]), words[2])))
        if not words or words[0] != "ok":
            raise BenchError("%s: %s" % (self.name, " ".join(words)))
        return float(words[1]), int(words[2]) if len(words) > 2 else 0


class Contender:
    """One contender at one size: `step` runs it once and gives (seconds, result code)."""

    def __init__(self, name, label, step, output=None, clipboard=None):
        self.name, self.label, self.step, self.output = name, label, step, output
        self.clipboard = clipboard  # what wl-paste must then give: "png", or "png+bmp" (ours)
        self.samples = []
        self.codes = collections.Counter()
        self.failure = None


def timed_process(sway, argv, accept=(0,), env=None):
    def step():
        start = time.perf_counter()
        try:
            done = subprocess.run(argv, env=env or sway.env, cwd=sway.out,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=120, **as_user())
        except subprocess.TimeoutExpired:
            raise BenchError("%s: no exit in 120 s" % argv[0])
        took = time.perf_counter() - start
        if done.returncode not in accept:
            raise BenchError("%s: exit %d: %s" % (" ".join(argv[:3]), done.returncode,
                                                   done.stderr.decode(errors="replace").strip()))
        return took, done.returncode
    return step


def timed_pipe(sway, first, second):
    """`first | second`, two processes started together, timed until both have exited."""
    def step():
        start = time.perf_counter()
        producer = subprocess.Popen(first, env=sway.env, cwd=sway.out, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, **as_user())
        # A file, not a pipe, for the second's errors: wl-copy leaves a server running that
        # keeps it open.
        with tempfile.TemporaryFile() as errors:
            consumer = subprocess.Popen(second, env=sway.env, cwd=sway.out,
                                        stdin=producer.stdout, stdout=subprocess.DEVNULL,
                                        stderr=errors, **as_user())
            producer.stdout.close()
            try:
                producer_error = producer.communicate(timeout=120)[1]
                consumer.wait(timeout=120)
            except subprocess.TimeoutExpired:
                producer.kill()
                consumer.kill()
                raise BenchError("%s | %s: no exit in 120 s" % (first[0], second[0]))
            took = time.perf_counter() - start
            errors.seek(0)
            consumer_error = errors.read()
        for program, process, error in ((first, producer, producer_error),
                                        (second, consumer, consumer_error)):
            if process.returncode != 0:
                raise BenchError("%s: exit %d: %s" % (program[0], process.returncode,
                                                       error.decode(errors="replace").strip()))
        return took, 0
    return step


def make_contenders(sway, bindir, workers, available):
    w, h = sway.width, sway.height
    rect = (0, 0, w, h)
    out = lambda stem, ext=".bmp": os.path.join(sway.out, "%s-%dx%d%s" % (stem, w, h, ext))
    env = dict(sway.env, PYTHONPATH=bindir)

    def worker_step(name, path):
        return lambda: workers[name].capture(path, rect)

    in_process = []
    if "ours" in workers:
        in_process.append(Contender("ours", "ours: lib.CaptureScreenshot (file + clipboard)",
                                    worker_step("ours", out("ours")), out("ours"), "png+bmp"))
    if "ours-native" in workers:
        in_process.append(Contender("ours-native", "ours: CaptureScreenshot from C++ (file + "
                                    "clipboard)", worker_step("ours-native", out("ours-native")),
                                    out("ours-native")))
    if "ours-native-unkept" in workers:
        in_process.append(Contender("ours-native-unkept", "ours from C++, a connection and a "
                                    "wl_shm buffer of its own for each capture (none kept)",
                                    worker_step("ours-native-unkept", out("ours-native-unkept")),
                                    out("ours-native-unkept")))
    if "ours-file-only" in workers:
        in_process.append(Contender("ours-file-only", "ours from C++, the clipboard step left "
                                    "out (file only)", worker_step("ours-file-only",
                                                                   out("ours-file-only")),
                                    out("ours-file-only")))
    in_process += [
        Contender("floor", "floor: screencopy, one frame into wl_shm, flip, one write in place "
                  "(no clipboard)", worker_step("floor", out("floor")), out("floor")),
        Contender("floor-frame", "floor: screencopy, one frame into wl_shm (no file, no "
                  "clipboard)", worker_step("floor-frame", out("floor-frame"))),
        Contender("floor-kept", "floor: one frame into a wl_shm buffer kept with its connection "
                  "from capture to capture (no file)", worker_step("floor-kept",
                                                                   out("floor-kept"))),
    ]

    code = ("from _CaptureScreenshot import lib; "
            "raise SystemExit(lib.CaptureScreenshot(%r, 0, 0, %d, %d))")
    accept = (0,) + tuple(range(FILE_WRITTEN, 12))  # the file is written in all of these
    whole = []
    if available["module"]:
        whole += [
            Contender("ours-process", "ours: fresh python3 -c, import + capture (the clipboard "
                      "last taken by wl-copy, so our owner starts anew)",
                      timed_process(sway, [PYTHON, "-c", code % (out("ours-process"), w, h)],
                                    accept, env), out("ours-process"), "png+bmp"),
            Contender("python-import", "python3 -c 'import _CaptureScreenshot' (start-up "
                      "alone)", timed_process(sway, [PYTHON, "-c", "import _CaptureScreenshot"],
                                              env=env)),
        ]
        # The row above follows wl-copy's in every round, so its owner finds the clipboard
        # taken; this one runs a capture first, untimed, so that our owner is serving.
        warm = timed_process(sway, [PYTHON, "-c", code % (out("ours-served"), w, h)], accept,
                             env)

        def served():
            warm()
            time.sleep(IDLE)
            return warm()
        whole.append(Contender("ours-served", "ours: fresh python3 -c, our clipboard owner "
                               "already serving", served, out("ours-served"), "png+bmp"))
    whole += [
        Contender("floor-process", "floor as a process: screencopy, flip, one write in place",
                  timed_process(sway, [os.path.join(bindir, "bench_wl_floor"), "once",
                                       out("floor-process"), "0", "0", str(w), str(h)]),
                  out("floor-process")),
        Contender("grim-png", "grim (PNG, its default level 6) to a file",
                  timed_process(sway, ["grim", out("grim", ".png")]), out("grim", ".png")),
        Contender("grim-png-1", "grim -l 1 (PNG, fastest level) to a file",
                  timed_process(sway, ["grim", "-l", "1", out("grim-l1", ".png")]),
                  out("grim-l1", ".png")),
        Contender("grim-ppm", "grim -t ppm to a file",
                  timed_process(sway, ["grim", "-t", "ppm", out("grim", ".ppm")]),
                  out("grim", ".ppm")),
        Contender("grim-wl-copy", "grim - \\| wl-copy -t image/png (clipboard only, no file)",
                  timed_pipe(sway, ["grim", "-"], ["wl-copy", "-t", "image/png"]),
                  clipboard="png"),
    ]
    return in_process, whole


# --- measuring -----------------------------------------------------------------------------

def alternate(contenders, rounds, warmup=1, idle=IDLE):
    """As the X11 section does: every contender once a round, in an order rotating from round
    to round; the warm-up rounds are not kept. Each run starts on an idle compositor."""
    for r in range(warmup + rounds):
        shift = r % len(contenders)
        for c in contenders[shift:] + contenders[:shift]:
            if c.failure:
                continue
            time.sleep(idle)
            try:
                took, code = c.step()
            except BenchError as error:
                c.failure = str(error)
                print("FAILED %s" % error, file=sys.stderr)
                continue
            if r >= warmup:
                c.samples.append(took)
                c.codes[code] += 1


def check(checks, sway, contenders, size):
    """Ours against the wallpaper, every other picture against ours (or the wallpaper while
    ours is missing); then each clipboard contender once more, and the clipboard read back."""
    reference, reference_name = sway.expected, "the wallpaper"
    ours = next((c for c in contenders if c.name == "ours" and not c.failure), None)
    for c in ([ours] if ours else []) + [c for c in contenders if c is not ours]:
        if not c.output or c.failure or not c.samples:
            continue
        try:
            with open(c.output, "rb") as f:
                data = f.read()
            problem = images.differences(decode(data), reference)
        except (OSError, images.FormatError) as error:
            problem = str(error)
        record(checks, "%s %s" % (c.name, size), reference_name, problem)
        if c is ours and not problem:
            reference, reference_name = decode(data), "ours"
    for c in contenders:
        if not c.clipboard or c.failure or not c.samples:
            continue
        try:
            took, code = c.step()
        except BenchError as error:
            record(checks, "%s %s, once more for the clipboard" % (c.name, size), "", str(error))
            continue
        if code >= FILE_WRITTEN:
            checks.lines.append("clipboard of %s %s not checked: the capture returned %s"
                                % (c.name, size, RESULT_NAMES.get(code, code)))
            continue
        types = sway.run(["wl-paste", "--list-types"], capture=True)
        offered = types.stdout.decode(errors="replace").split()
        wanted = ["image/png"] + (["image/bmp"] if "bmp" in c.clipboard else [])
        missing = [t for t in wanted if t not in offered]
        if missing:
            record(checks, "clipboard after %s %s" % (c.name, size), "",
                   "wl-paste --list-types offers %s, not %s" % (offered, missing))
            continue
        png = sway.run(["wl-paste", "--no-newline", "--type", "image/png"], capture=True)
        try:
            problem = images.differences(decode_png(png.stdout), reference)
        except Exception as error:  # whatever Pillow makes of a bad PNG
            problem = "image/png: %s" % error
        record(checks, "image/png on the clipboard after %s %s" % (c.name, size),
               reference_name, problem)
        if "bmp" in c.clipboard:
            bmp = sway.run(["wl-paste", "--no-newline", "--type", "image/bmp"], capture=True)
            with open(c.output, "rb") as f:
                same = bmp.stdout == f.read()
            record(checks, "image/bmp on the clipboard after %s %s" % (c.name, size),
                   "its file, byte for byte", None if same else
                   "%d bytes differ from the file's" % len(bmp.stdout))


def record(checks, what, reference_name, problem):
    if problem:
        checks.failed = True
        checks.lines.append("**MISMATCH** %s vs %s: %s" % (what, reference_name, problem))
        print("\n!!! PIXEL MISMATCH: %s vs %s: %s\n" % (what, reference_name, problem),
              file=sys.stderr)
    else:
        checks.lines.append("same pixels: %s and %s" % (what, reference_name))


# Our routine's platform calls by what they do on Wayland (bench_ours_steps' probes).
STEP_GROUPS = [
    ("connection, globals, outputs' layout", ["CreateDCW", "DeleteDC"]),
    ("screencopy: the frame into wl_shm", ["BitBlt"]),
    ("the bitmap and its rows bottom-up", ["CreateCompatibleDC", "CreateCompatibleBitmap",
                                           "SelectObject", "GetObjectW", "GetDIBits",
                                           "DeleteObject", "GlobalAlloc", "GlobalLock",
                                           "GlobalUnlock", "GlobalFree"]),
    ("the file", ["CreateFileW", "WriteFile", "GetFileType", "CloseHandle", "DeleteFileW"]),
    ("the clipboard", ["OpenClipboard", "EmptyClipboard", "SetClipboardData", "CloseClipboard"]),
]


def steps(sway, bindir, captures):
    """Each platform call's median share of a capture, from bench_ours_steps, alternated with
    the floor with and without its file."""
    rect = (0, 0, sway.width, sway.height)
    path = os.path.join(sway.out, "steps.bmp")
    ours = LineWorker("ours (steps)", [os.path.join(bindir, "bench_ours_steps")], sway.env)
    floors = {n: LineWorker(n, [os.path.join(bindir, "bench_wl_floor")] + extra, sway.env)
              for n, extra in (("floor", []), ("floor-frame", ["frame"]))}
    totals, codes = [], collections.Counter()
    floor_times = collections.defaultdict(list)
    per_step = {}
    try:
        for r in range(3 + captures):
            time.sleep(IDLE)
            start = time.perf_counter()
            words = ours.ask("capture %s %d %d %d %d" % ((path,) + rect))
            took = time.perf_counter() - start
            if words[0] == "ok":
                code, took = 0, float(words[1])
            elif words[:2] == ["error", "result"] and int(words[2]) >= FILE_WRITTEN:
                code = int(words[2])  # timed here, the pipe's round trip included
            else:
                raise BenchError("ours (steps): %s" % " ".join(words))
            report = ours.ask("report")
            for name, floor in floors.items():
                time.sleep(IDLE)
                floor_times[name].append(floor.capture(os.path.join(sway.out, "steps-%s.bmp"
                                                                    % name), rect)[0])
            if r < 3:
                continue
            totals.append(took)
            codes[code] += 1
            read_probes(report, per_step, len(totals) - 1)
    finally:
        ours.close()
        for floor in floors.values():
            floor.close()
    return totals, codes, per_step, {n: t[3:] for n, t in floor_times.items()}


# --- the section ---------------------------------------------------------------------------

def ms(seconds):
    return "%.2f" % (seconds * 1e3)


def table(lines, title, contenders, base_names):
    base = next((c for c in contenders for n in base_names if c.name == n and c.samples), None)
    base_median = statistics.median(base.samples) if base else None
    rounds = max((len(c.samples) for c in contenders), default=0)
    lines += ["", "### %s (%d rounds; ratio = median / median of %s)"
              % (title, rounds, base.name if base else "-"), "",
              "| contender | median ms | min ms | max ms | x %s |" % (base.name if base else "-"),
              "| --- | ---: | ---: | ---: | ---: |"]
    for c in contenders:
        label = c.label
        refused = {code: n for code, n in c.codes.items() if code}
        if refused:
            label += " — **file only**: the clipboard step returned %s" % ", ".join(
                "%s (%d of %d)" % (RESULT_NAMES.get(code, code), n, len(c.samples))
                for code, n in sorted(refused.items()))
        if not c.samples:
            lines.append("| %s | FAILED: %s | | | |" % (label, c.failure or "not run"))
            continue
        median = statistics.median(c.samples)
        ratio = "%.2f" % (median / base_median) if base_median else "-"
        lines.append("| %s | %s | %s | %s | %s |" % (label, ms(median), ms(min(c.samples)),
                                                     ms(max(c.samples)), ratio))
    return {c.name: statistics.median(c.samples) for c in contenders if c.samples}


def read_probes(report, per_step, rounds_before):
    """Adds a round of bench_ours_steps' report to `per_step` (a step's name: (calls, seconds,
    faults) for each round, `rounds_before` of them already): a step the round did not call,
    left out of the report, counts as nothing, so that every step has a value for every round."""
    seen = set()
    for probe in report[1:]:
        name, calls, seconds, faults = probe.split(":")
        per_step.setdefault(name, [(0, 0.0, 0)] * rounds_before).append(
            (int(calls), float(seconds), int(faults)))
        seen.add(name)
    for name, values in per_step.items():
        if name not in seen:
            values.append((0, 0.0, 0))


def steps_table(lines, size, totals, codes, per_step, floors):
    w, h = size
    lines += ["", "### Where our time goes at %d x %d (bench_ours_steps, %d captures alternated "
              "with the floor's; medians)" % (w, h, len(totals)), ""]
    if not totals:
        lines.append("Not measured.")
        return {}
    refused = {code: n for code, n in codes.items() if code}
    lines.append("Ours %s ms a capture%s; the floor %s ms with its file, %s ms for the frame "
                 "alone." % (ms(statistics.median(totals)), (
                     " (file only: %s)" % ", ".join("%s %d of %d" % (RESULT_NAMES.get(c, c), n,
                                                                        len(totals))
                                                    for c, n in sorted(refused.items())))
                     if refused else "", ms(statistics.median(floors["floor"])),
                     ms(statistics.median(floors["floor-frame"]))))
    lines += ["", "| what | platform calls | median ms a capture |", "| --- | --- | ---: |"]
    shares = {}
    for what, names in STEP_GROUPS:
        present = [n for n in names if n in per_step]
        if not present:
            continue
        count = len(per_step[present[0]])
        sums = [sum(per_step[n][i][1] for n in present) for i in range(count)]  # a capture's
        shares[what] = statistics.median(sums)
        lines.append("| %s | %s | %s |" % (what, ", ".join(present), ms(shares[what])))
    median = lambda n, i: statistics.median(v[i] for v in per_step[n])
    calls = ["%s %s ms (%d faults)" % (n, ms(median(n, 1)), median(n, 2))
             for n in sorted(per_step, key=lambda n: -median(n, 1)) if median(n, 1) >= 5e-5]
    lines += ["", "Each call's median and its minor page faults: %s." % ", ".join(calls)]
    return shares


def section(bindir, sizes, rounds, step_captures, checks):
    """Runs everything at each size; the report's lines."""
    available = {
        "native": os.path.exists(os.path.join(bindir, "bench_ours")),
        "module": any(n.startswith("_CaptureScreenshot") and n.endswith(".so")
                      for n in os.listdir(bindir)),
        "floor": os.path.exists(os.path.join(bindir, "bench_wl_floor")),
    }
    missing = [p for p in ("sway", "swaybg", "grim", "wl-copy", "wl-paste") if not shutil.which(p)]
    lines = ["", "## Wayland (headless sway)", ""]
    if missing or not available["floor"]:
        lines.append("Not measured: %s missing." % ", ".join(
            missing + ([] if available["floor"] else ["bench_wl_floor"])))
        return lines, {}
    versions = "; ".join("%s %s" % (p, package_version(p))
                         for p in ("sway", "grim", "wl-clipboard"))
    lines += ["A headless sway of one output per size (wlroots' headless backend, the pixman "
              "renderer, no input devices), the wallpaper a pattern of the output's size; every "
              "contender a client of it as uid %s. %s." % (USER if USER is not None else
                                                            os.getuid(), versions),
              "In process: each capture timed inside a long-lived process, after start-up; "
              "whole process: from the start of the program until it exits. The groups "
              "alternate among themselves, medians of the kept rounds. Before each timed run "
              "the compositor is left idle for %d ms (one capture on an idle desktop), except "
              "in the back-to-back table." % (IDLE * 1000)]
    medians = {}
    folder = tempfile.mkdtemp(prefix="capture-bench-wayland-")
    os.chmod(folder, 0o755)
    try:
        for w, h in sizes:
            try:
                sway = HeadlessSway(w, h, folder)
            except (BenchError, OSError, subprocess.SubprocessError) as error:
                print("FAILED %s" % error, file=sys.stderr)
                lines += ["", "Wayland %d x %d not measured: the compositor did not start: %s"
                          % (w, h, error)]
                continue
            workers = {}
            try:
                env = dict(sway.env, PYTHONPATH=bindir)
                floor = os.path.join(bindir, "bench_wl_floor")
                workers["floor"] = LineWorker("floor", [floor], env)
                workers["floor-frame"] = LineWorker("floor-frame", [floor, "frame"], env)
                workers["floor-kept"] = LineWorker("floor-kept", [floor, "kept"], env)
                if available["module"]:
                    workers["ours"] = LineWorker("ours", [PYTHON, WORKER, bindir], env)
                if available["native"]:
                    workers["ours-native"] = LineWorker(
                        "ours-native", [os.path.join(bindir, "bench_ours")], env)
                    workers["ours-native-unkept"] = LineWorker(
                        "ours-native-unkept", [os.path.join(bindir, "bench_ours")],
                        dict(env, BENCH_OURS_LEVERS="wayland-unkept"))
                if os.path.exists(os.path.join(bindir, "bench_ours_file_only")):
                    workers["ours-file-only"] = LineWorker(
                        "ours-file-only", [os.path.join(bindir, "bench_ours_file_only")], env)
                in_process, whole = make_contenders(sway, bindir, workers, available)
                print("wayland %dx%d: %d contenders, %d rounds" % (
                    w, h, len(in_process) + len(whole), rounds), file=sys.stderr)
                alternate(in_process, rounds)
                # The same, each capture following the one before at once.
                back_to_back = [Contender(c.name, c.label, c.step) for c in in_process
                                if c.name in ("ours", "floor", "floor-frame")]
                alternate(back_to_back, rounds, idle=0)
                alternate(whole, rounds)
                size = "%dx%d" % (w, h)
                check(checks, sway, in_process + whole, "Wayland " + size)
                for name, value in table(lines, "Wayland %d x %d, in process" % (w, h),
                                         in_process, ["ours", "floor"]).items():
                    medians[(name, w, h)] = value
                for name, value in table(lines, "Wayland %d x %d, in process, back to back (no "
                                         "idle time before a capture)" % (w, h), back_to_back,
                                         ["ours", "floor"]).items():
                    medians[("b2b-" + name, w, h)] = value
                for name, value in table(lines, "Wayland %d x %d, as a whole process" % (w, h),
                                         whole, ["ours-process", "grim-png"]).items():
                    medians[(name, w, h)] = value
            finally:
                for worker in workers.values():
                    worker.close()
            try:
                if available["native"] and step_captures:
                    shares = steps_table(lines, (w, h), *steps(sway, bindir, step_captures))
                    for what, value in shares.items():
                        medians[("step " + what, w, h)] = value
            except BenchError as error:
                lines += ["", "Steps at %d x %d FAILED: %s" % (w, h, error)]
            finally:
                sway.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    lines += where_it_goes(medians, sizes)
    return lines, medians


def targets(m, sizes):
    """The target lines: ours in one process against grim -t ppm as a process."""
    out = []
    for w, h in sizes:
        ours, grim_ppm = m.get(("ours", w, h)), m.get(("grim-ppm", w, h))
        if ours and grim_ppm:
            out.append("- %s Wayland %dx%d: ours in one process %s ms = %.2f x grim -t ppm as a "
                       "process, %s ms (target at most 0.4 x)" % (
                           "MET:" if ours <= 0.4 * grim_ppm else "NOT MET:", w, h, ms(ours),
                           ours / grim_ppm, ms(grim_ppm)))
        else:
            out.append("- NOT MEASURED: Wayland %dx%d against grim -t ppm" % (w, h))
    return out


def where_it_goes(m, sizes):
    lines = ["", "### Where the time goes, from the rows above", ""]
    for w, h in sizes:
        get = lambda name: m.get((name, w, h))
        kept, frame, floor = get("floor-kept"), get("floor-frame"), get("floor")
        ours, file_only, native = get("ours"), get("ours-file-only"), get("ours-native")
        parts = []
        if kept:
            parts.append("a frame into a kept buffer on a kept connection %s ms" % ms(kept))
        if kept and frame:
            parts.append("a fresh connection and a fresh wl_shm buffer %s ms more" %
                         ms(frame - kept))
        if frame and floor:
            parts.append("the floor's flip and write of the file %s ms more" % ms(floor - frame))
        if floor and ours:
            parts.append("ours %s ms (%.2f x the floor)" % (ms(ours), ours / floor))
        if file_only and native:
            parts.append("the clipboard step %s ms (ours from C++ with it and without)"
                         % ms(native - file_only))
        back, back_frame = get("b2b-ours"), get("b2b-floor-frame")
        if back and ours:
            parts.append("back to back, ours takes %s ms and the bare frame %s ms: a capture "
                         "that follows another waits for the compositor's next frame"
                         % (ms(back), ms(back_frame) if back_frame else "-"))
        grim_png, grim_ppm, proc = get("grim-png"), get("grim-ppm"), get("ours-process")
        if grim_png and grim_ppm:
            parts.append("grim's PNG encoding %s ms over its PPM" % ms(grim_png - grim_ppm))
        unkept = get("ours-native-unkept")
        if unkept and native:
            parts.append("the kept connection and buffer save %s ms a capture from C++ (%.2f x "
                         "without them)" % (ms(unkept - native), native / unkept))
        if ours and grim_ppm:
            parts.append("ours in process %s ms against grim -t ppm as a process %s ms (%.2f x)"
                         % (ms(ours), ms(grim_ppm), ours / grim_ppm))
        copy = get("grim-wl-copy")
        if copy and proc:
            parts.append("a whole process of ours %s ms against grim | wl-copy %s ms (%.2f x)"
                         % (ms(proc), ms(copy), proc / copy))
        if parts:
            lines.append("- %d x %d: %s." % (w, h, "; ".join(parts)))
    return lines


def package_version(name):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                              text=True).stdout.strip() or "?"
    except OSError:
        return "?"
