"""Where a cold process's time goes: ours from a fresh `python3 -c` (import and one capture),
split by the process's own clock stamps; the same with the interpreter's finalization left out
(os._exit) and without the capture, so that each phase's share shows; the steps of one capture
in a fresh C++ process (bench_ours_steps), which split the capture into connect, image
request, conversion, file and clipboard; the system calls of one cold process (strace -c); and
cpu-clock samples of a few cold processes by cause (perf). A section of bench/profiling.py
("cold").
"""

import collections
import os
import resource
import statistics
import subprocess
import time

PYTHON = "/usr/bin/python3"

STAMPED = ("import time; t0 = time.perf_counter()\n"
           "%s\n"
           "t1 = time.perf_counter()\n"
           "%s\n"
           "t2 = time.perf_counter()\n"
           "print(t0, t1, t2, flush=True)\n"
           "%s\n")

IMPORT = "from _CaptureScreenshot import lib"
CAPTURE = "code = lib.CaptureScreenshot(%r, 0, 0, %d, %d)"


def variants(path, width, height):
    capture = CAPTURE % (path, width, height)
    return [
        ("python3 -c, stamps alone", STAMPED % ("", "", "")),
        ("import alone", STAMPED % (IMPORT, "", "")),
        ("import + capture (what the benchmark times)",
         STAMPED % (IMPORT, capture, "raise SystemExit(code)")),
        ("import + capture, then os._exit (no finalization)",
         STAMPED % (IMPORT, capture, "import os; os._exit(code)")),
    ]


def _run(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    took = time.perf_counter() - start
    faults = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before
    if done.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (argv[0], done.returncode, done.stderr[-500:]))
    return start, took, faults, done.stdout


def phases(out, env, folder, width, height, rounds):
    path = os.path.join(folder, "cold-%dx%d.bmp" % (width, height))
    runs = [(label, [PYTHON, "-c", code]) for label, code in variants(path, width, height)]
    runs.append(("xwd -root", ["xwd", "-root", "-silent", "-out",
                               os.path.join(folder, "cold-%dx%d.xwd" % (width, height))]))
    samples = collections.defaultdict(list)
    for r in range(1 + rounds):
        shift = r % len(runs)
        for label, argv in runs[shift:] + runs[:shift]:
            start, took, faults, stdout = _run(argv, env)
            stamps = [float(x) for x in stdout.split()] if argv[0] == PYTHON else None
            if r:
                split = None
                if stamps:
                    t0, t1, t2 = stamps
                    split = (t0 - start, t1 - t0, t2 - t1, start + took - t2)
                samples[label].append((took, faults, split))
    out += ["", "Cold processes, %d rounds alternated, medians (ms; the phases by the process's "
            "own clock stamps: start = launch to the first line of code, then the import, the "
            "capture, and exit = the last stamp to the reaping; minor page faults of the "
            "process, not of the clipboard owner):" % rounds, "",
            "| process | whole | start | import | capture | exit | minor faults |",
            "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for label, _ in runs:
        taken = samples[label]
        whole = statistics.median(t for t, _, _ in taken)
        faults = statistics.median(f for _, f, _ in taken)
        cells = ["%.2f" % (statistics.median(s[2][i] for s in taken) * 1e3)
                 if taken[0][2] else "" for i in range(4)]
        out.append("| %s | %.2f | %s | %.0f |" % (label, whole * 1e3, " | ".join(cells), faults))


def steps(out, bindir, env, folder, width, height, rounds):
    """One capture in each of `rounds` fresh bench_ours_steps processes."""
    path = os.path.join(folder, "cold-steps-%dx%d.bmp" % (width, height))
    script = "capture %s 0 0 %d %d\nreport\nquit\n" % (path, width, height)
    per_step = collections.defaultdict(list)
    totals = []
    for _ in range(1 + rounds):
        done = subprocess.run([os.path.join(bindir, "bench_ours_steps")], input=script,
                              capture_output=True, text=True, env=env, timeout=120)
        replies = done.stdout.splitlines()
        if done.returncode != 0 or len(replies) < 2 or not all(r.startswith("ok") for r in replies):
            out += ["", "bench_ours_steps failed: %s" % (done.stderr or done.stdout)[-500:]]
            return
        totals.append(float(replies[0].split()[1]))
        for probe in replies[1].split()[1:]:
            name, _, seconds, faults = probe.split(":")
            per_step[name].append((float(seconds), int(faults)))
    totals = totals[1:]
    out += ["", "One capture in each of %d fresh C++ processes (bench_ours_steps), by platform "
            "call: median %.2f ms a capture. CreateDCW connects (and starts the exchange's "
            "watchdog), BitBlt is the image request, GetDIBits the conversion into the global "
            "block, CreateFileW to CloseHandle the file, OpenClipboard to CloseClipboard the "
            "clipboard (the running owner's handover)." % (rounds, statistics.median(totals) * 1e3),
            "", "| step | median ms | minor faults |", "| --- | ---: | ---: |"]
    rows = []
    for name, samples in per_step.items():
        samples = samples[1:]
        rows.append((statistics.median(s for s, _ in samples), name,
                     statistics.median(f for _, f in samples)))
    for seconds, name, faults in sorted(rows, reverse=True):
        if seconds >= 5e-5:
            out.append("| %s | %.3f | %.0f |" % (name, seconds * 1e3, faults))


def syscalls(out, env, folder, width, height):
    path = os.path.join(folder, "cold-strace-%dx%d.bmp" % (width, height))
    summary = os.path.join(folder, "strace.txt")
    code = STAMPED % (IMPORT, CAPTURE % (path, width, height), "raise SystemExit(code)")
    done = subprocess.run(["strace", "-c", "-S", "time", "-o", summary, PYTHON, "-c", code],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        out += ["", "strace failed: %s" % done.stderr[-300:]]
        return
    rows = []
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0].replace(".", "").isdigit() and fields[-1] != "total":
                rows.append((fields[-1], fields[1], fields[3]))
    out += ["", "System calls of one cold process of ours (strace -c; seconds inflated by "
            "the tracing): " + ", ".join("%s %s calls %s s" % (n, c, s) for n, s, c in rows[:12])]


def samples(out, env, folder, width, height, processes=10, frequency=4000):
    """cpu-clock samples of `processes` cold processes by cause (see profiling.cause)."""
    import profiling
    path = os.path.join(folder, "cold-perf-%dx%d.bmp" % (width, height))
    data = os.path.join(folder, "cold.data")
    code = STAMPED % (IMPORT, CAPTURE % (path, width, height), "raise SystemExit(code)")
    loop = "for i in $(seq %d); do %s -c \"$0\" >/dev/null || exit 1; done" % (processes, PYTHON)
    done = subprocess.run(["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", str(frequency),
                           "-o", data, "--", "sh", "-c", loop, code], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        out += ["", "perf record failed: %s" % done.stderr[-300:]]
        return
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,ip,sym,dso"],
                            capture_output=True, text=True).stdout
    causes = collections.Counter()
    for command, frames in profiling.parse_perf_script(script):
        if command == "sh" or command.startswith("seq"):
            continue
        dsos = [os.path.basename(d) for _, d in frames]
        where = ("our module" if any(d.startswith("_CaptureScreenshot.abi3") for d in dsos)
                 else "cffi" if any(d.startswith("_cffi_backend") for d in dsos)
                 else "loader" if any(d.startswith("ld-linux") for d in dsos) else "")
        what = profiling.cause(frames)
        causes[(command, where, what)] += 1
    per = 1e3 / frequency / processes
    total = sum(causes.values())
    out += ["", "perf record (cpu-clock, %d Hz) of %d cold processes: %.2f ms of CPU a process "
            "(the clipboard owner, which the first one may start, included); the largest causes:"
            % (frequency, processes, total * per), "",
            "| process | within | cause | ms a process |", "| --- | --- | --- | ---: |"]
    for (command, where, what), n in causes.most_common(20):
        out.append("| %s | %s | %s | %.2f |" % (command, where or "-", what.replace("|", "/"),
                                               n * per))


def report(out, bindir, env, folder, width, height, rounds):
    phases(out, env, folder, width, height, rounds)
    steps(out, bindir, env, folder, width, height, rounds)
    syscalls(out, env, folder, width, height)
    samples(out, env, folder, width, height)
