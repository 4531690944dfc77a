"""Where our capture's time goes, on a private display of each size:

1. steps: every platform call the routine makes, timed and its page faults counted
   (bench_ours_steps, which the linker routes through probes), beside the floor's total;
2. perf stat: task clock, page faults and context switches a capture, ours against the floor;
3. perf record: cpu-clock samples of our process and the clipboard owners it starts (they
   inherit the recording) and, recorded alongside, of the X server; each sample is put down
   to a cause (a page fault, a system call by name, or the user-space function);
4. callgrind: user-space instructions by function (the kernel's work is not seen there);
5. cold: a fresh `python3 -c` import and capture, split into its phases (bench/cold_profile.py).

Run through bench/profile (or bench/run, which appends this to its report), which builds
the programs first.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

import cold_profile
from display import BenchError, Worker, Xvfb, parse_size


def commands(path, rect, warmup, captures, report=False):
    lines = ["capture %s %d %d %d %d" % ((path,) + rect)] * warmup
    if report:
        lines.append("report")  # forgets the warm-up's steps
    lines += ["capture %s %d %d %d %d" % ((path,) + rect)] * captures
    if report:
        lines.append("report")
    return "\n".join(lines + ["quit", ""])


def run_worker(program, script, env, prefix=()):
    done = subprocess.run(list(prefix) + [program], input=script, capture_output=True, text=True,
                          env=env)
    if done.returncode != 0:
        raise BenchError("%s: exit %d: %s" % (program, done.returncode, done.stderr[-2000:]))
    replies = done.stdout.splitlines()
    bad = [r for r in replies if not r.startswith("ok")]
    if bad:
        raise BenchError("%s: %s" % (program, bad[0]))
    return replies, done.stderr


def steps(out, bindir, env, path, rect, captures):
    """Each platform call's share, from captures alternated with the floor's; medians over
    the captures, so that a burst of other work on the machine moves them little."""
    ours = Worker("ours (steps)", [os.path.join(bindir, "bench_ours_steps")], env)
    floor = Worker("floor", [os.path.join(bindir, "bench_floor")], env)
    floor_path = path.replace(".bmp", "-floor.bmp")
    totals, floors = [], []
    per_step = collections.defaultdict(list)  # name -> [(calls, seconds, faults)] a capture
    try:
        for _ in range(3):
            ours.capture(path, rect)
            floor.capture(floor_path, rect)
        ours.ask("report")  # forgets the warm-up
        for _ in range(captures):
            totals.append(ours.capture(path, rect))
            for probe in ours.ask("report"):
                name, calls, seconds, faults = probe.split(":")
                per_step[name].append((int(calls), float(seconds), int(faults)))
            floors.append(floor.capture(floor_path, rect))
    finally:
        ours.close()
        floor.close()
    median_total = statistics.median(totals)
    out.append("Steps of ours, %d captures after 3 warm-up ones, alternated with the floor's: "
               "median %.2f ms a capture (mean %.2f); the floor's median %.2f ms."
               % (captures, median_total * 1e3, statistics.mean(totals) * 1e3,
                  statistics.median(floors) * 1e3))
    out += ["", "| step | calls a capture | median ms | mean ms | share of the mean | page faults "
            "a capture |", "| --- | ---: | ---: | ---: | ---: | ---: |"]
    mean_total = statistics.mean(totals)
    rows = []
    for name, samples in per_step.items():
        seconds = [s for _, s, _ in samples]
        rows.append((statistics.mean(seconds), statistics.median(seconds), name,
                     samples[0][0], statistics.median(f for _, _, f in samples)))
    accounted = 0.0
    for mean, median, name, calls, faults in sorted(rows, reverse=True):
        accounted += mean
        out.append("| %s | %d | %.3f | %.3f | %.0f%% | %.0f |" % (
            name, calls, median * 1e3, mean * 1e3, 100 * mean / mean_total, faults))
    out.append("| (the routine itself, between calls) | | | %.3f | %.0f%% | |"
               % ((mean_total - accounted) * 1e3, 100 * (mean_total - accounted) / mean_total))


def perf_stat(out, bindir, env, path, rect, captures, folder):
    out += ["", "perf stat over %d captures (after 3 warm-up ones, which are counted too and "
            "taken off by a run of 3 alone):" % captures, "",
            "| program | task-clock ms a capture | page faults a capture | context switches a "
            "capture |", "| --- | ---: | ---: | ---: |"]
    for label, program in (("ours (bench_ours, owners included)", "bench_ours"),
                           ("floor (bench_floor)", "bench_floor")):
        counts = []
        for n in (0, captures):
            data = os.path.join(folder, "stat.csv")
            run_worker(os.path.join(bindir, program), commands(path, rect, 3, n), env,
                       prefix=["perf", "stat", "-x", ",", "-o", data, "-e",
                               "task-clock,page-faults,context-switches", "--"])
            values = {}
            with open(data) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[0] and not line.startswith("#"):
                        try:
                            values[fields[2]] = float(fields[0])
                        except ValueError:
                            pass
            counts.append(values)
        per = {k: (counts[1].get(k, 0) - counts[0].get(k, 0)) / captures for k in counts[1]}
        out.append("| %s | %.2f | %.0f | %.1f |" % (label, per.get("task-clock", 0),
                                                    per.get("page-faults", 0),
                                                    per.get("context-switches", 0)))


SYSCALL = re.compile(r"^(?:__x64_sys_|__do_sys_|ksys_)(\w+)$")


# The platform calls of the routine, by which a sample of ours is put down to a step.
STEPS = ("CreateDCW", "CreateCompatibleDC", "CreateCompatibleBitmap", "SelectObject", "BitBlt",
         "GetObjectW", "GetDIBits", "DeleteObject", "DeleteDC", "GlobalAlloc", "GlobalLock",
         "GlobalUnlock", "GlobalFree", "CreateFileW", "WriteFile", "GetFileType", "CloseHandle",
         "DeleteFileW", "OpenClipboard", "EmptyClipboard", "SetClipboardData", "CloseClipboard")


def step_of(frames):
    for name, _ in frames:
        if name in STEPS:
            return name
    return "-"


def cause(frames):
    """A sample's cause, from its call chain (leaf first)."""
    names = [f[0] for f in frames]
    for i, name in enumerate(names):
        if name in ("asm_exc_page_fault", "exc_page_fault"):
            # Named after the user-space function that touched the page.
            toucher = next((s for s, dso in frames[i + 1 :] if not dso.startswith("[kernel")),
                           "?")
            return "page faults in " + toucher
    for name in names:
        match = SYSCALL.match(name)
        if match:
            return "syscall " + match.group(1)
    for name in names:
        if name in ("ret_from_fork", "ret_from_fork_asm") and len(names) > 1:
            return "kernel: new process"
    leaf, dso = frames[0] if frames else ("?", "?")
    if dso.startswith("[kernel"):
        return "kernel: " + leaf
    return "user: " + leaf + " (" + os.path.basename(dso) + ")"


def parse_perf_script(text):
    """Samples as (command, frames) with frames (symbol, object), leaf first."""
    samples = []
    current = None
    for line in text.splitlines():
        if not line.strip():
            if current:
                samples.append(current)
            current = None
            continue
        if not line.startswith((" ", "\t")):
            current = (line.split()[0], [])
            continue
        if current is None:
            continue
        fields = line.strip().split(None, 1)
        if len(fields) < 2:
            continue
        rest = fields[1]
        dso = rest[rest.rfind("(") + 1 : -1] if rest.endswith(")") else "?"
        symbol = rest[: rest.rfind("(")].strip() if "(" in rest else rest
        symbol = re.sub(r"\+0x[0-9a-f]+$", "", symbol)
        current[1].append((symbol, dso))
    if current:
        samples.append(current)
    return samples


def perf_record(out, bindir, env, server, path, rect, captures, folder, frequency=2000):
    ours_data = os.path.join(folder, "ours.data")
    server_data = os.path.join(folder, "xvfb.data")
    server_perf = subprocess.Popen(
        ["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", str(frequency), "-p",
         str(server.process.pid), "-o", server_data], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        # Our code keeps no frame pointers: the user-space frames of each chain is unwound from
        # a copy of the stack, which names the platform call a sample belongs to.
        run_worker(os.path.join(bindir, "bench_ours"), commands(path, rect, 0, captures), env,
                   prefix=["perf", "record", "-q", "--call-graph", "dwarf,32768", "-e",
                           "cpu-clock", "-F", str(frequency), "-o", ours_data, "--"])
    finally:
        server_perf.send_signal(signal.SIGINT)
        server_perf.wait()
    per_sample_ms = 1e3 / frequency / captures
    causes = collections.Counter()
    for data, who in ((ours_data, None), (server_data, "Xvfb")):
        script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,ip,sym,dso"],
                                capture_output=True, text=True).stdout
        for command, frames in parse_perf_script(script):
            process = who or command
            step = step_of(frames) if process == "bench_ours" else "-"
            causes[(process, step, cause(frames))] += 1
    total = sum(causes.values())
    by_process = collections.Counter()
    for (process, _, _), n in causes.items():
        by_process[process] += n
    out += ["", "perf record (cpu-clock, %d Hz) over %d captures: CPU time a capture by process "
            "and cause (%.2f ms of CPU a capture in all; it can exceed the wall time when the "
            "processes overlap):" % (frequency, captures, total * per_sample_ms), ""]
    out.append("- by process: " + ", ".join("%s %.2f ms" % (p, n * per_sample_ms)
                                           for p, n in by_process.most_common()))
    out += ["", "| process | platform call (ours) | cause | ms a capture |",
            "| --- | --- | --- | ---: |"]
    for (process, step, what), n in causes.most_common(25):
        out.append("| %s | %s | %s | %.2f |" % (process, step, what, n * per_sample_ms))


def callgrind(out, bindir, env, path, rect, captures, folder):
    data = os.path.join(folder, "callgrind.out")
    run_worker(os.path.join(bindir, "bench_ours"), commands(path, rect, 0, captures), env,
               prefix=["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + data])
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=99", data],
                          capture_output=True, text=True).stdout
    rows = []
    total = None
    for line in text.splitlines():
        match = re.match(r"^\s*([\d,]+)\s+(?:\([\s\d.]+%\)\s+)?(\S.*)$", line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        what = match.group(2)
        if "PROGRAM TOTALS" in what:
            total = count
        elif ":" in what:
            rows.append((count, what.split(" [")[0]))
    if not total:
        out += ["", "callgrind: no totals read"]
        return
    out += ["", "callgrind over %d captures (user space only): %.1f M instructions a capture; "
            "the functions with most instructions of their own:" % (captures, total / captures / 1e6),
            "", "| function | M instructions a capture | share |", "| --- | ---: | ---: |"]
    for count, what in sorted(rows, reverse=True)[:12]:
        out.append("| %s | %.2f | %.0f%% |" % (what.replace("|", "/"), count / captures / 1e6,
                                               100 * count / total))


def levers(bindir, sizes, rounds=15):
    """The price of each primitive a lever would change, from bench_levers."""
    out = ["", "## The price of the primitives (bench_levers: median, min, max ms of %d rounds; "
           "minor page faults a round)" % rounds]
    folder = tempfile.mkdtemp(prefix="capture-levers-")
    try:
        for width, height in sizes:
            done = subprocess.run([os.path.join(bindir, "bench_levers"), str(width), str(height),
                                   folder, str(rounds)], capture_output=True, text=True)
            if done.returncode != 0:
                out += ["", "bench_levers failed: %s" % done.stderr.strip()]
                continue
            out += ["", "### %d x %d, %d bytes" % (width, height, width * height * 4), "",
                    "| primitive | median ms | min ms | max ms | faults |",
                    "| --- | ---: | ---: | ---: | ---: |"]
            for line in done.stdout.splitlines()[1:]:
                median, low, high, faults, name = line.split("\t")
                out.append("| %s | %s | %s | %s | %s |" % (name, median, low, high, faults))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return out


def report(bindir, sizes, captures, only):
    """The profile of ours at each size, as Markdown lines."""
    folder = tempfile.mkdtemp(prefix="capture-profile-")
    out = []
    try:
        for width, height in sizes:
            server = Xvfb(width, height, folder, os.path.join(bindir, "bench_paint"))
            path = os.path.join(folder, "capture-%dx%d.bmp" % (width, height))
            rect = (0, 0, width, height)
            out += ["", "## Where our time goes at %d x %d" % (width, height), ""]
            try:
                if "steps" in only:
                    steps(out, bindir, server.env, path, rect, captures)
                    if (width, height) == sizes[0]:
                        out += ["", "The same at 64 x 64 off the origin, where the fixed cost "
                                "shows:", ""]
                        steps(out, bindir, server.env, path, (width // 3, height // 3, 64, 64),
                              captures)
                if "stat" in only:
                    perf_stat(out, bindir, server.env, path, rect, captures, folder)
                if "record" in only:
                    perf_record(out, bindir, server.env, server, path, rect, captures, folder)
                if "callgrind" in only:
                    callgrind(out, bindir, server.env, path, rect, min(captures, 5), folder)
                if "cold" in only:
                    cold_profile.report(out, bindir, dict(server.env, PYTHONPATH=bindir), folder,
                                        width, height, min(captures, 21))
            finally:
                server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if "levers" in only:
        out += levers(bindir, sizes)
    return out


SECTIONS = ["steps", "stat", "record", "callgrind", "cold", "levers"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sizes", nargs="+", type=parse_size,
                        default=[(1920, 1080), (3840, 2160)])
    parser.add_argument("--captures", type=int, default=30)
    parser.add_argument("--only", nargs="*", default=SECTIONS, choices=SECTIONS)
    parser.add_argument("--output", help="also write the report to this Markdown file")
    args = parser.parse_args()
    lines = ["# Where our capture's time goes"] + report(os.path.abspath(args.bin), args.sizes,
                                                         args.captures, args.only)
    text = "\n".join(lines) + "\n"
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    sys.exit(main())
