"""The private X server every measurement runs on, with a known picture on its root."""

import os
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
