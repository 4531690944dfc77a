"""The benchmark's part "portal": our capture on the desktops without screencopy, GNOME and
KDE, against their desktop portal called directly (bench_portal_client: the Screenshot call
without interaction, its answer, its file read and removed), in the same run, interleaved.

Each desktop is started as its tests start it (TEST_FIXTURES): the unprivileged user, a
private runtime folder, home and session bus. GNOME Shell runs headless with one virtual
monitor and GNOME's portal backend, the screenshot permission stored ahead, as a user's
answer would; KWin runs without a screen with a known wallpaper (drawn by swaybg through the
layer shell) and KDE's portal backend. GNOME's tests start the shell without XWayland, so
that the capture's clipboard step fails at once there (its file complete); GNOME is run a
second time with XWayland, its display given to the contenders, as a desktop session has it,
for ours with the clipboard. Ours is checked against the portal's own picture (GNOME) or the
wallpaper (KDE), pixel for pixel, and its clipboard's image/bmp read back against its file.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import images
import wayland
from display import BenchError

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
WORKER = os.path.join(HERE, "wl_worker.py")
USER = wayland.USER
as_user, give_to_user = wayland.as_user, wayland.give_to_user
FILE_WRITTEN = wayland.FILE_WRITTEN
RESULT_NAMES = wayland.RESULT_NAMES

# How the tests start each desktop, which the sessions here follow step for step.
TEST_FIXTURES = {
    "GNOME": "tests/portal/portal_test.cpp (RealPortal.GnomeShellAsksFirstThenGivesItsScreen)",
    "KDE": "tests/support/kde_session.cpp (KdeSession::Start)"}
START_LIMIT = 90  # seconds, as the tests allow
IDLE = 0.1  # the desktop left idle before each timed run
STEP_CAPTURES = 10  # captures of ours with its steps timed, on each desktop

KWIN_LOADER = "/lib64/ld-linux-x86-64.so.2"  # KWin's file capability: see kde_session.cpp
KDE_PORTAL = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
KDE_SOCKET = "wayland-kde"


# --- the sessions --------------------------------------------------------------------------

class Session:
    """Programs run as the user, each in a process group of its own, ended in reverse order."""

    def __init__(self, name, width, height, folder):
        self.name, self.width, self.height = name, width, height
        # No "+" in a folder of a bus's address, where it is not written as itself.
        stem = name.lower().replace("+", "-")
        self.folder = os.path.join(folder, "%s-%dx%d" % (stem, width, height))
        self.runtime = os.path.join(self.folder, "run")
        self.home = os.path.join(self.folder, "home")
        self.out, self.logs = os.path.join(self.folder, "out"), os.path.join(self.folder, "logs")
        os.mkdir(self.folder, 0o755)
        for made, mode in ((self.runtime, 0o700), (self.home, 0o700), (self.out, 0o755)):
            os.mkdir(made, mode)
            give_to_user(made)
        os.mkdir(self.logs, 0o755)
        give_to_user(self.logs)
        self.processes = []
        self.expected = None  # the picture ours is checked against, when known ahead

    def start(self, name, argv, env):
        log = os.path.join(self.logs, name + ".log")
        with open(log, "w") as f:
            process = subprocess.Popen(argv, env=env, cwd=self.home, stdin=subprocess.DEVNULL,
                                       stdout=f, stderr=f, start_new_session=True, **as_user())
        self.processes.append((name, process))
        return process

    def log(self, name):
        try:
            with open(os.path.join(self.logs, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def logs_tail(self):
        return "".join("\n== %s\n%s" % (n, self.log(n)[-1500:]) for n, _ in self.processes)

    def wait_until(self, what, done, limit=START_LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if done():
                return
            for name, process in self.processes:
                if process.poll() is not None:
                    raise BenchError("%s: %s ended before %s: %s"
                                     % (self.name, name, what, self.logs_tail()))
            time.sleep(0.05)
        raise BenchError("%s: no %s in %d s: %s" % (self.name, what, limit, self.logs_tail()))

    def run(self, argv, env=None, capture=False, timeout=120):
        return subprocess.run(argv, env=env or self.env, cwd=self.out, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=timeout, **as_user())

    def start_portal(self, env):
        self.start("portal", ["/usr/libexec/xdg-desktop-portal", "-v"], env)
        self.wait_until("portal", lambda: "org.freedesktop.portal.Desktop acquired" in
                        self.log("portal"))
        if "providing portal org.freedesktop.portal.Screenshot" not in self.log("portal"):
            raise BenchError("%s: the portal offers no screenshot: %s"
                             % (self.name, self.logs_tail()))

    def stop(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self.processes = []
        # The portal's document store leaves its file system mounted in the runtime folder
        # when it is ended (and then not even root may look at it there); taken off, the
        # folder can go.
        with open("/proc/self/mounts") as mounts:
            points = [line.split()[1] for line in mounts]
        for point in points:
            if point.startswith(self.folder + "/"):
                subprocess.run(["fusermount3", "-u", "-z", point], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)


class GnomeSession(Session):
    """Headless GNOME Shell, one virtual monitor, on a private system and session bus, with
    the portal and GNOME's backend (started by the bus), as the portal's test starts them."""

    PROGRAMS = ["/usr/bin/dbus-daemon", "/usr/bin/dbus-update-activation-environment",
                "/usr/bin/gnome-shell", "/usr/libexec/xdg-desktop-portal",
                "/usr/libexec/xdg-desktop-portal-gnome", "/usr/bin/busctl"]

    def __init__(self, width, height, folder, x11=False):
        super().__init__("GNOME+XWayland" if x11 else "GNOME", width, height, folder)
        self.x11 = x11  # with XWayland, whose CLIPBOARD GNOME bridges to Wayland clients
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        config = os.path.join(self.folder, "system-bus.conf")
        with open(config, "w") as f:
            f.write("<busconfig><type>system</type><listen>unix:path=%s/system_bus</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n" % self.runtime)
        os.chmod(config, 0o644)
        env = {"XDG_RUNTIME_DIR": self.runtime, "HOME": self.home, "PATH": "/usr/bin:/bin",
               "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland",
               "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
               "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s/system_bus" % self.runtime}
        self.start("system-bus", ["/usr/bin/dbus-daemon", "--nofork", "--print-address",
                                  "--config-file=" + config], env)
        self.wait_until("system bus", lambda: "unix:path=" in self.log("system-bus"))
        bus = "unix:path=%s/bus" % self.runtime
        self.start("bus", ["/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address",
                           "--address=" + bus], env)
        self.wait_until("session bus", lambda: "unix:path=" in self.log("bus"))
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
        self.start("shell", ["/usr/bin/gnome-shell", "--headless", "--wayland"] +
                   ([] if self.x11 else ["--no-x11"]) +
                   ["--virtual-monitor", "%dx%d" % (self.width, self.height)], env)
        marker = "Using Wayland display name '"
        self.wait_until("shell", lambda: marker in self.log("shell") and
                        "GNOME Shell started" in self.log("shell"))
        log = self.log("shell")
        at = log.index(marker) + len(marker)
        env["WAYLAND_DISPLAY"] = log[at:log.index("'", at)]
        self.env = env
        # GNOME's backend is started by the bus when the portal first calls it: with the display.
        done = self.run(["/usr/bin/dbus-update-activation-environment",
                         "WAYLAND_DISPLAY=" + env["WAYLAND_DISPLAY"]])
        if done.returncode:
            raise BenchError("GNOME: dbus-update-activation-environment: %s" % done.stderr)
        self.start_portal(env)
        # What the user's answer to the portal's first question stores.
        done = self.run(["/usr/bin/busctl", "--user", "call",
                         "org.freedesktop.impl.portal.PermissionStore",
                         "/org/freedesktop/impl/portal/PermissionStore",
                         "org.freedesktop.impl.portal.PermissionStore", "SetPermission", "sbssas",
                         "screenshot", "true", "screenshot", "", "1", "yes"])
        if done.returncode:
            raise BenchError("GNOME: the permission was not stored: %s" % done.stderr)
        if self.x11:  # the contenders' display; XWayland starts when its first client comes
            marker = "Using public X11 display "
            log = self.log("shell")
            if marker not in log:
                raise BenchError("GNOME: no X display: %s" % self.logs_tail())
            at = log.index(marker) + len(marker)
            # The shell lets in only X clients with the authority file it gives its own.
            auth = [n for n in os.listdir(self.runtime) if n.startswith(".mutter-Xwaylandauth.")]
            if not auth:
                raise BenchError("GNOME: no XWayland authority file in %s" % self.runtime)
            self.env = dict(env, DISPLAY=log[at:log.index(",", at)],
                            XAUTHORITY=os.path.join(self.runtime, auth[0]))


class KdeSession(Session):
    """KWin without a screen, a wallpaper of a known pattern drawn through its layer shell,
    and the portal with KDE's backend, as the KDE tests start them."""

    PROGRAMS = ["/usr/bin/dbus-daemon", KWIN_LOADER, "/usr/bin/kwin_wayland", "/usr/bin/swaybg",
                "/usr/libexec/xdg-desktop-portal", KDE_PORTAL]

    def __init__(self, width, height, folder, client):
        super().__init__("KDE", width, height, folder)
        try:
            self._start(client)
        except BaseException:
            self.stop()
            raise

    def _start(self, client):
        pictures = os.path.join(self.home, "Pictures")  # where KDE's portal writes
        os.mkdir(pictures, 0o700)
        give_to_user(pictures)
        cursors = os.path.join(self.folder, "no-cursors")
        os.mkdir(cursors, 0o755)
        rgb, self.expected = wayland.pattern(self.width, self.height)
        wallpaper = os.path.join(self.folder, "wallpaper.ppm")
        with open(wallpaper, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (self.width, self.height) + rgb)
        os.chmod(wallpaper, 0o644)
        bus = "unix:path=%s/bus" % self.runtime
        base = {"XDG_RUNTIME_DIR": self.runtime, "HOME": self.home, "PATH": "/usr/bin:/bin",
                "DBUS_SESSION_BUS_ADDRESS": bus}
        self.env = dict(base, WAYLAND_DISPLAY=KDE_SOCKET)
        desktop = dict(self.env, XDG_CURRENT_DESKTOP="KDE", XDG_SESSION_TYPE="wayland",
                       QT_QPA_PLATFORM="wayland")
        self.start("bus", ["/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus],
                   desktop)
        self.wait_until("session bus", lambda: os.path.exists(os.path.join(self.runtime, "bus")))
        kwin = dict(base, KWIN_FORCE_OWN_QPA="1", XCURSOR_PATH=cursors, XCURSOR_THEME="none")
        self.start("kwin", [KWIN_LOADER, "/usr/bin/kwin_wayland", "--virtual", "--no-lockscreen",
                            "--no-global-shortcuts", "--no-kactivities", "--socket", KDE_SOCKET,
                            "--width", str(self.width), "--height", str(self.height),
                            "--scale", "1", "--output-count", "1"], kwin)
        self.wait_until("Wayland socket",
                        lambda: os.path.exists(os.path.join(self.runtime, KDE_SOCKET)))
        self.start("wallpaper", ["/usr/bin/swaybg", "-o", "Virtual-0", "-i", wallpaper, "-m",
                                 "center"], self.env)
        self.start_portal(desktop)
        # Until the wallpaper comes KWin shows black: the portal's own picture tells.
        shot = os.path.join(self.out, "shown.png")

        def shown():
            if self.run([client, "once", shot]).returncode != 0:
                return False
            with open(shot, "rb") as f:
                return not images.differences(wayland.decode_png(f.read()), self.expected)
        self.wait_until("wallpaper in the portal's screenshot", shown)


# --- the contenders ------------------------------------------------------------------------

def make_contenders(session, bindir, workers):
    w, h = session.width, session.height
    rect = (0, 0, w, h)
    out = lambda stem: os.path.join(session.out, "%s.bmp" % stem)
    env = dict(session.env, PYTHONPATH=bindir)
    client = os.path.join(bindir, "bench_portal_client")
    code = ("from _CaptureScreenshot import lib; "
            "raise SystemExit(lib.CaptureScreenshot(%r, 0, 0, %d, %d))")
    accept = (0,) + tuple(range(FILE_WRITTEN, 12))
    step = lambda name, path: (lambda: workers[name].capture(path, rect))
    contenders = []
    if "ours" in workers:
        contenders.append(wayland.Contender("ours", "ours: lib.CaptureScreenshot in one process "
                                            "(file + clipboard)", step("ours", out("ours")),
                                            out("ours")))
    if "ours-before" in workers:
        contenders.append(wayland.Contender("ours-before", "the same, the build named by "
                                            "--portal-before", step("ours-before",
                                                                    out("ours-before")),
                                            out("ours-before")))
    contenders += [
        wayland.Contender("portal", "the portal called directly: Screenshot, its answer, its "
                          "file read and removed (one process)", step("portal", out("portal"))),
        wayland.Contender("portal-decode", "the same, the PNG decoded too (libspng, RGBA)",
                          step("portal-decode", out("portal-decode"))),
        wayland.Contender("ours-process", "ours: fresh python3 -c, import + capture",
                          wayland.timed_process(
                              session, [PYTHON, "-c", code % (out("ours-process"), w, h)],
                              accept, env), out("ours-process")),
        wayland.Contender("portal-process", "the portal called directly as a process "
                          "(bench_portal_client once)",
                          wayland.timed_process(session, [client, "once"])),
    ]
    return contenders


# --- checking ------------------------------------------------------------------------------

def check(checks, session, bindir, contenders):
    """Ours against the wallpaper (KDE) or the portal's picture taken right after it (GNOME,
    whose screen is the shell's own), and on KDE the clipboard's image/bmp against the file."""
    ours = next((c for c in contenders if c.name == "ours" and c.samples), None)
    what = "%s %dx%d" % (session.name, session.width, session.height)
    if not ours:
        return
    client = os.path.join(bindir, "bench_portal_client")
    problem = "not compared"
    for attempt in range(3):  # the shell's screen may change between two screenshots
        try:
            took, code = ours.step()
            mine = images.decode_file(ours.output)
            if session.expected is not None:
                reference, name = session.expected, "the wallpaper"
            else:
                shot = os.path.join(session.out, "check.png")
                done = session.run([client, "once", shot])
                if done.returncode:
                    raise BenchError("bench_portal_client: %s" % done.stderr)
                with open(shot, "rb") as f:
                    reference, name = wayland.decode_png(f.read()), "the portal's picture"
            problem = images.differences(mine, reference)
        except (BenchError, OSError, images.FormatError) as error:
            problem, name = str(error), "-"
        if not problem:
            break
    wayland.record(checks, "ours %s" % what, name, problem)
    if code >= FILE_WRITTEN:
        checks.lines.append("clipboard of ours %s not checked: the capture returned %s"
                            % (what, RESULT_NAMES.get(code, code)))
        return
    read = ["xclip", "-selection", "clipboard", "-t", "image/bmp", "-o"] if "DISPLAY" in \
        session.env else ["wl-paste", "--no-newline", "--type", "image/bmp"]
    bmp = session.run(read, capture=True)
    with open(ours.output, "rb") as f:
        same = bmp.stdout == f.read()
    wayland.record(checks, "image/bmp on the clipboard after ours %s" % what,
                   "its file, byte for byte", None if same else
                   "%d bytes from wl-paste (%s)" % (len(bmp.stdout),
                                                    bmp.stderr.decode(errors="replace").strip()))


# --- where our time goes -------------------------------------------------------------------

STEP_GROUPS = [
    ("the portal: request, answer, its file read and decoded", ["CreateDCW"]),
    ("the rectangle cut from the picture", ["BitBlt"]),
    ("the bitmap and its rows bottom-up", ["CreateCompatibleDC", "CreateCompatibleBitmap",
                                           "SelectObject", "GetObjectW", "GetDIBits",
                                           "DeleteObject", "DeleteDC", "GlobalAlloc",
                                           "GlobalLock", "GlobalUnlock", "GlobalFree"]),
    ("the file", ["CreateFileW", "WriteFile", "GetFileType", "CloseHandle", "DeleteFileW"]),
    ("the clipboard", ["OpenClipboard", "EmptyClipboard", "SetClipboardData", "CloseClipboard"]),
]


def steps(session, bindir, captures):
    """Each step's median a capture, from bench_ours_steps' probes, alternated with the portal
    called directly."""
    rect = (0, 0, session.width, session.height)
    path = os.path.join(session.out, "steps.bmp")
    ours = wayland.LineWorker("ours (steps)", [os.path.join(bindir, "bench_ours_steps")],
                              session.env)
    portal = wayland.LineWorker("portal", [os.path.join(bindir, "bench_portal_client")],
                                session.env)
    totals, portal_times = [], []
    per_step = {}
    try:
        for r in range(1 + captures):
            time.sleep(IDLE)
            start = time.perf_counter()
            words = ours.ask("capture %s %d %d %d %d" % ((path,) + rect))
            took = time.perf_counter() - start
            if words[0] == "ok":
                took = float(words[1])
            elif words[:2] != ["error", "result"] or int(words[2]) < FILE_WRITTEN:
                raise BenchError("ours (steps): %s" % " ".join(words))
            report = ours.ask("report")
            time.sleep(IDLE)
            portal_time = portal.capture(path + ".unused", rect)[0]
            if r < 1:
                continue
            totals.append(took)
            portal_times.append(portal_time)
            wayland.read_probes(report, per_step, len(totals) - 1)
    finally:
        ours.close()
        portal.close()
    return totals, portal_times, per_step


def steps_table(lines, session, totals, portal_times, per_step):
    lines += ["", "### Where our time goes on %s at %d x %d (bench_ours_steps, %d captures "
              "alternated with the portal called directly; medians)"
              % (session.name, session.width, session.height, len(totals)), "",
              "Ours %s ms a capture; the portal called directly %s ms." % (
                  ms(statistics.median(totals)), ms(statistics.median(portal_times))), "",
              "| what | platform calls | median ms a capture |", "| --- | --- | ---: |"]
    shares = {}
    for what, names in STEP_GROUPS:
        present = [n for n in names if n in per_step]
        if not present:
            continue
        sums = [sum(per_step[n][i][1] for n in present) for i in range(len(per_step[present[0]]))]
        shares[what] = statistics.median(sums)
        lines.append("| %s | %s | %s |" % (what, ", ".join(present), ms(shares[what])))
    return shares


# --- the section ---------------------------------------------------------------------------

ms = wayland.ms


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def missing_programs(programs):
    return [p for p in programs if not os.access(p, os.X_OK)]


def run_desktop(make, name, programs, bindir, before, rounds, step_captures, checks, lines,
                targets):
    missing = missing_programs(programs)
    if missing or USER is None:
        lines += ["", "%s not measured: %s." % (name, ", ".join(missing) + " missing" if missing
                                                 else "needs root, to run it as the user")]
        targets.append((name, None, None))
        return
    try:
        session = make()
    except (BenchError, OSError, subprocess.SubprocessError) as error:
        print("FAILED %s" % error, file=sys.stderr)
        lines += ["", "%s not measured: the desktop did not start: %s" % (name, str(error)[:500])]
        targets.append((name, None, None))
        return
    try:
        measure(session, name, bindir, before, rounds, checks, lines, targets)
        try:
            if step_captures and os.path.exists(os.path.join(bindir, "bench_ours_steps")):
                steps_table(lines, session, *steps(session, bindir, step_captures))
        except BenchError as error:
            lines += ["", "Steps on %s FAILED: %s" % (name, error)]
    finally:
        session.stop()


def measure(session, name, bindir, before, rounds, checks, lines, targets):
    """The contenders alternated on the session, checked, and their table."""
    workers = {}
    try:
        env = dict(session.env, PYTHONPATH=bindir)
        client = os.path.join(bindir, "bench_portal_client")
        workers["portal"] = wayland.LineWorker("portal", [client], session.env)
        workers["portal-decode"] = wayland.LineWorker("portal-decode", [client, "decode"],
                                                      session.env)
        workers["ours"] = wayland.LineWorker("ours", [PYTHON, WORKER, bindir], env)
        if before:
            workers["ours-before"] = wayland.LineWorker(
                "ours-before", [PYTHON, WORKER, before], dict(session.env, PYTHONPATH=before))
        contenders = make_contenders(session, bindir, workers)
        print("portal %s %dx%d: %d contenders, %d rounds"
              % (name, session.width, session.height, len(contenders), rounds), file=sys.stderr)
        wayland.alternate(contenders, rounds, idle=IDLE)
        check(checks, session, bindir, contenders)
        medians = wayland.table(lines, "%s %d x %d, the desktop portal's path" % (
            name, session.width, session.height), contenders, ["portal"])
        targets.append((name, medians, {c.name: c.codes for c in contenders}))
    finally:
        for worker in workers.values():
            worker.close()


def run(args, bindir, checks):
    """The part's lines for the report, its targets first, at the first of the run's sizes."""
    lines, found = section(bindir, args.sizes[0], args.portal_rounds, STEP_CAPTURES, checks,
                           args.portal_before)
    return lines[:3] + ["### Targets", ""] + targets(found, args.sizes[0]) + lines[3:]


def section(bindir, size, rounds, step_captures, checks, before=None):
    """Both desktops at `size`, one after the other: the report's lines and what each
    desktop's contenders took."""
    width, height = size
    lines = ["", "## GNOME and KDE: ours against their desktop portal called directly", ""]
    client = os.path.join(bindir, "bench_portal_client")
    if not os.path.exists(client):
        return lines + ["Not measured: bench_portal_client not built."], []
    load_before = uptime()
    folder = tempfile.mkdtemp(prefix="capture-bench-portal-")
    os.chmod(folder, 0o755)
    found = []
    try:
        lines += ["Each desktop started as its tests start it (%s), every program and contender "
                  "run as uid %s; GNOME Shell %s, KWin %s, xdg-desktop-portal %s, its GNOME "
                  "backend %s, its KDE backend %s." % (
                      "; ".join("%s: `%s`" % kv for kv in TEST_FIXTURES.items()),
                      USER if USER is not None else os.getuid(),
                      wayland.package_version("gnome-shell"),
                      wayland.package_version("kwin-wayland"),
                      wayland.package_version("xdg-desktop-portal"),
                      wayland.package_version("xdg-desktop-portal-gnome"),
                      wayland.package_version("xdg-desktop-portal-kde")),
                  "All contenders alternate in one rotation, each after %d ms idle; ratio = "
                  "median / median of the portal called directly in one process. "
                  "`uptime` before: %s" % (IDLE * 1000, load_before)]
        run_desktop(lambda: GnomeSession(width, height, folder), "GNOME", GnomeSession.PROGRAMS,
                    bindir, before, rounds, step_captures, checks, lines, found)
        run_desktop(lambda: GnomeSession(width, height, folder, x11=True), "GNOME+XWayland",
                    GnomeSession.PROGRAMS + ["/usr/bin/Xwayland", "/usr/bin/xclip"], bindir,
                    before, rounds, step_captures, checks, lines, found)
        run_desktop(lambda: KdeSession(width, height, folder, client), "KDE",
                    KdeSession.PROGRAMS, bindir, before, rounds, step_captures, checks, lines,
                    found)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    lines += ["", "`uptime` after: %s" % uptime()]
    return lines, found


def targets(found, size):
    out = []
    for name, medians, codes in found:
        if not medians or "ours" not in medians or "portal" not in medians:
            out.append("- NOT MEASURED: %s against its portal called directly" % name)
            continue
        ours, portal = medians["ours"], medians["portal"]
        refused = {c: n for c, n in codes.get("ours", {}).items() if c}
        out.append("- %s %s %dx%d: ours in one process %.2f ms = %.2f x its portal called "
                   "directly, %.2f ms (target at most 1.1 x)%s" % (
                       "MET:" if ours <= 1.1 * portal else "NOT MET:", name, size[0], size[1],
                       ours * 1e3, ours / portal, portal * 1e3,
                       "; **file only**: the clipboard step returned %s" % ", ".join(
                           "%s %d" % (RESULT_NAMES.get(c, c), n) for c, n in refused.items())
                       if refused else ""))
        earlier = medians.get("ours-before")
        if earlier:
            out.append("  - the build named by --portal-before, in the same rounds: %.2f ms = %.2f "
                       "x the portal; ours / it = %.2f" % (earlier * 1e3, earlier / portal,
                                                          ours / earlier))
        cold, cold_portal = medians.get("ours-process"), medians.get("portal-process")
        if cold and cold_portal:
            out.append("  - as a whole process: ours from python3 -c %.2f ms = %.2f x the "
                       "portal's client as a process, %.2f ms" % (cold * 1e3, cold / cold_portal,
                                                                 cold_portal * 1e3))
    return out
