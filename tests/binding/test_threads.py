"""The interpreter lock is released while the routine runs, so that other threads go on and
several captures run at once.

Each capture here writes into a named pipe that only the test's own thread drains. The file
is several times what a pipe holds, so a capture cannot return before that thread has read
most of it: if the lock stayed held, the reading thread could not run. A watchdog process
then drains the pipes after a while, so that such a fault fails the test instead of hanging
it."""

import os
import select
import subprocess
import sys
import threading
import time

import pytest

import support

SIZE = 256
REGION = (1, 2, 1 + SIZE, 2 + SIZE)
FILE_SIZE = support.HEADERS_SIZE + SIZE * SIZE * 4
PIPE_CAPACITY = 65536
WAIT = 60  # seconds; far more than a capture of this size takes

WATCHDOG = """
import sys, threading, time
time.sleep(float(sys.argv[1]))
def drain(path):
    with open(path, "rb") as pipe:
        while pipe.read(65536):
            pass
for path in sys.argv[2:]:
    threading.Thread(target=drain, args=(path,), daemon=True).start()
time.sleep(3600)
"""

assert FILE_SIZE > 2 * PIPE_CAPACITY


@pytest.fixture
def pipes(tmp_path):
    """make(n) gives n named pipes, each opened for reading without waiting for a writer."""
    watchdogs, descriptors = [], []

    def make(count):
        paths = [str(tmp_path / f"pipe{i}.bmp") for i in range(count)]
        for path in paths:
            os.mkfifo(path)
            descriptors.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        watchdogs.append(subprocess.Popen(
            [sys.executable, "-c", WATCHDOG, str(WAIT / 2)] + paths,
            env=support.environment_without_preload()))
        return paths, descriptors[-count:]

    yield make
    for watchdog in watchdogs:
        watchdog.kill()
        watchdog.wait()
    for descriptor in descriptors:
        os.close(descriptor)


def start_capture(lib, path, codes):
    thread = threading.Thread(target=lambda: codes.append(lib.CaptureScreenshot(path, *REGION)))
    thread.start()
    return thread


def read_chunk(descriptor, deadline):
    """The next bytes from the pipe; b"" once the writer has closed it."""
    while True:
        remaining = deadline - time.monotonic()
        assert remaining > 0, "the capture wrote nothing in time"
        if select.select([descriptor], [], [], min(remaining, 0.5))[0]:
            return os.read(descriptor, PIPE_CAPACITY)


def read_rest(descriptor, deadline):
    data = bytearray()
    while True:
        chunk = read_chunk(descriptor, deadline)
        if not chunk:
            return bytes(data)
        data += chunk


def test_another_thread_runs_while_a_capture_does(lib, pipes):
    (path,), (descriptor,) = pipes(1)
    codes = []
    deadline = time.monotonic() + WAIT
    capture = start_capture(lib, path, codes)
    first = read_chunk(descriptor, deadline)
    still_capturing = capture.is_alive()
    data = first + read_rest(descriptor, deadline)
    capture.join(WAIT)
    assert still_capturing
    assert len(data) == FILE_SIZE  # all of it read here, none by the watchdog
    assert support.parse_bmp(data)[:2] == (SIZE, SIZE)
    assert codes in ([lib.NoError], [lib.OpenClipboardError])


def test_several_captures_run_at_once(lib, pipes):
    assert lib.CaptureScreenshot("alone.bmp", *REGION) == lib.NoError
    expected = support.read_bmp("alone.bmp")
    count = 4
    paths, descriptors = pipes(count)
    codes = []
    deadline = time.monotonic() + WAIT
    captures = [start_capture(lib, path, codes) for path in paths]
    # Take only the first chunk of each until every capture has written one: none of them
    # can finish before, so all of them are under way at the same time.
    firsts = [read_chunk(descriptor, deadline) for descriptor in descriptors]
    under_way = sum(capture.is_alive() for capture in captures)
    files = [first + read_rest(descriptor, deadline)
             for first, descriptor in zip(firsts, descriptors)]
    for capture in captures:
        capture.join(WAIT)
    assert under_way == count
    for data in files:
        assert support.parse_bmp(data) == expected
    # The clipboard is one for the desktop: a capture that finds it held by another says so,
    # having written its file.
    assert set(codes) <= {lib.NoError, lib.OpenClipboardError}
    assert lib.NoError in codes and len(codes) == count


def test_many_threads_capturing_files_get_the_same_pixels(lib, tmp_path):
    assert lib.CaptureScreenshot("alone.bmp", *REGION) == lib.NoError
    expected = support.read_bmp("alone.bmp")
    results = {}

    def run(thread_number):
        mine = []
        for round_number in range(10):
            path = f"t{thread_number}-{round_number}.bmp"
            mine.append((path, lib.CaptureScreenshot(path, *REGION)))
        results[thread_number] = mine

    threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert sorted(results) == list(range(8))
    for mine in results.values():
        for path, code in mine:
            assert code in (lib.NoError, lib.OpenClipboardError), path
            assert support.read_bmp(path) == expected, path
