"""Helpers for the module's tests: a private X server, the bitmap files the capture writes,
paths of a chosen length, coordinates that record their conversion, and the process's memory
figures."""

import ctypes
import os
import select
import signal
import struct
import subprocess
import time

from cases import Probe  # noqa: F401  (shared with the Windows tests)

FILE_HEADER = struct.Struct("<2sIHHI")
INFO_HEADER = struct.Struct("<IiiHHIIiiII")
HEADERS_SIZE = FILE_HEADER.size + INFO_HEADER.size
_NAME_MAX = 255

# The converted path stays in the call wrapper's frame up to this many bytes.
STACK_SCRATCH_BYTES = 4096


def module_dir():
    """The folder of the built module, as the test runner passes it."""
    folder = os.environ.get("CAPTURE_MODULE_DIR")
    if not folder:
        raise RuntimeError("CAPTURE_MODULE_DIR is not set: run these tests through CTest")
    return folder


_prctl = ctypes.CDLL(None).prctl  # looked up before any fork, called in the child


def _end_with_parent():
    """Run in the child before exec: the server ends when the test process does, even if
    that process is killed or aborts (a sanitizer's report) before it can stop it."""
    PR_SET_PDEATHSIG = 1
    _prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def environment_without_preload():
    """The environment for programs of others (the X server): the sanitizer runtime that the
    interpreter is started with belongs to our code only."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


class XServer:
    """Xvfb on a display number it picks itself; stopped by stop(), and by nobody else. Its
    root window shows the classic weave, a pattern of black and white that repeats every
    four pixels across and down, so that a capture of the wrong place shows."""

    def __init__(self, width=640, height=480, depth=24):
        self.width, self.height = width, height
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-noreset", "-retro", "-nolisten", "tcp",
                 "-screen", "0", f"{width}x{height}x{depth}"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, preexec_fn=_end_with_parent,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=environment_without_preload())
            os.close(write_end)
            write_end = -1
            number = b""
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([read_end], [], [], remaining)[0]:
                    self.stop()
                    raise RuntimeError("Xvfb did not report its display in time")
                chunk = os.read(read_end, 16)
                if not chunk:
                    self.stop()
                    raise RuntimeError("Xvfb ended before reporting its display")
                number += chunk
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def parse_bmp(data):
    """Width, height and the pixel bytes of a 32-bit uncompressed bitmap file; fails on any
    other layout."""
    assert len(data) >= HEADERS_SIZE, "shorter than the two headers"
    kind, size, _, _, offset = FILE_HEADER.unpack_from(data, 0)
    (info_size, width, height, planes, bits, compression,
     _, _, _, _, _) = INFO_HEADER.unpack_from(data, FILE_HEADER.size)
    assert kind == b"BM"
    assert (size, offset, info_size) == (len(data), HEADERS_SIZE, INFO_HEADER.size)
    assert (planes, bits, compression) == (1, 32, 0)
    assert len(data) == HEADERS_SIZE + width * abs(height) * 4
    return width, height, data[HEADERS_SIZE:]


def read_bmp(path):
    with open(path, "rb") as file:
        return parse_bmp(file.read())


def pixel(width, height, pixels, x, y):
    """The (blue, green, red, fourth) bytes at x, y counted from the top: rows are stored
    bottom row first."""
    at = ((height - 1 - y) * width + x) * 4
    return tuple(pixels[at:at + 4])


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def heap_counter():
    """A function giving the bytes the C heap has handed out and not taken back, or None.
    Under the address sanitizer its allocator's own count; otherwise glibc's."""
    process = ctypes.CDLL(None)
    try:
        allocated = process.__sanitizer_get_current_allocated_bytes
    except AttributeError:
        pass
    else:
        allocated.restype = ctypes.c_size_t
        allocated.argtypes = []
        return allocated
    try:
        mallinfo2 = process.mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = _MallInfo2
    mallinfo2.argtypes = []

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


def make_path(length, unit="p", make_folders=True):
    """A relative path of exactly `length` characters, its folders made: no component longer
    than 100 characters nor than the file system's limit for a name in UTF-8."""
    assert length >= 1
    size = min(100, _NAME_MAX // len(unit.encode()))
    parts = []
    remaining = length
    while remaining > size + 1:
        parts.append(unit * size)
        remaining -= size + 1
    parts.append(unit * remaining)
    path = "/".join(parts)
    assert len(path) == length
    if make_folders and len(parts) > 1:
        os.makedirs(os.path.dirname(path))
    return path


def every_file(folder):
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, name), folder) for name in files]
    return found

