"""The private X server every measurement runs on, with a known picture on its root, and
the in-process workers that capture from it."""

import os
import select
import subprocess

import images


class BenchError(Exception):
    pass


class Xvfb:
    """A private X server of the given size, with the benchmark's picture on its root."""

    def __init__(self, width, height, folder, paint):
        self.width, self.height = width, height
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-noreset", "-nolisten", "tcp",
             "-screen", "0", "%dx%dx24" % (width, height)],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(folder, "xvfb-%dx%d.log" % (width, height)), "w"))
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                os.close(read)
                raise BenchError("Xvfb at %dx%d did not start" % (width, height))
            number += chunk
        os.close(read)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("XAUTHORITY", None)
        self.expected_path = os.path.join(folder, "expected-%dx%d.bmp" % (width, height))
        try:
            subprocess.run([paint, self.expected_path], env=self.env, check=True, timeout=60)
            self.expected = images.decode_file(self.expected_path)
        except (subprocess.SubprocessError, OSError, images.FormatError) as error:
            self.stop()
            raise BenchError("painting the picture at %dx%d failed: %s" % (width, height, error))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def parse_size(text):
    w, h = text.lower().split("x")
    return int(w), int(h)


class Worker:
    """A long-lived in-process contender: it times its own captures (see worker_loop.h)."""

    def __init__(self, name, argv, env, **popen):
        self.name = name
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1, env=env, **popen)

    def exchange(self, line, timeout=120):
        """The words of the worker's answer to `line`, whatever it says."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        # One line a request, so nothing waits in the reader's buffer when select is asked.
        if not select.select([self.process.stdout], [], [], timeout)[0]:
            self.process.kill()
            self.process.wait()
            raise BenchError("%s: no answer in %d s to %r" % (self.name, timeout, line))
        reply = self.process.stdout.readline()
        if not reply:
            raise BenchError("%s: the worker ended (exit %s)" % (self.name, self.process.wait()))
        return reply.split()

    def ask(self, line, timeout=120):
        words = self.exchange(line, timeout)
        if not words or words[0] != "ok":
            raise BenchError("%s: %s" % (self.name, " ".join(words)))
        return words[1:]

    def capture(self, path, rect):
        return float(self.ask("capture %s %d %d %d %d" % ((path,) + tuple(rect)))[0])

    def threads(self, count, seconds, prefix, rect):
        """Complete captures, the wall time, and the failed calls by result code."""
        words = self.ask("threads %d %f %s %d %d %d %d" % ((count, seconds, prefix) + tuple(rect)))
        failures = {int(c): int(n) for c, n in (w.split(":") for w in words[2:])}
        return int(words[0]), float(words[1]), failures

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
