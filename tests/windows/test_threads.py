"""The Windows module without the interpreter lock: threads capture at once, and other
threads run while a capture does.

A capture into a named pipe that only this test's thread reads cannot end before that
thread has read most of the file, which is many times what the pipe holds: if the capture
kept the lock, the reading thread could not run. A watchdog process drains the pipe after a
while, so that such a fault fails the test instead of hanging it."""

import _winapi
import os
import subprocess
import sys
import threading
import time
import unittest

import windows_support as support

import _CaptureScreenshot

lib = _CaptureScreenshot.lib
SIZE = 256
REGION = (1, 2, 1 + SIZE, 2 + SIZE)
FILE_SIZE = support.HEADERS_SIZE + SIZE * SIZE * 4
PIPE_BUFFER = 4096
WAIT = 60  # seconds; far more than a capture of this size takes
# Success, and the clipboard's steps, which come after the file is complete.
AFTER_THE_FILE = (lib.NoError, lib.OpenClipboardError, lib.EmptyClipboardError,
                  lib.SetClipboardDataError)

PIPE_ACCESS_INBOUND = 0x1
DUPLICATE_SAME_ACCESS = 0x2
ERROR_PIPE_CONNECTED = 535

WATCHDOG = """
import _winapi, sys, time
time.sleep(float(sys.argv[1]))
handle = int(sys.argv[2])
try:
    while _winapi.ReadFile(handle, 65536)[0]:
        pass
except OSError:
    pass
"""


class Threads(unittest.TestCase):
    def setUp(self):
        self.folder = support.scratch_folder(self.id().split(".")[-1])

    def test_threads_capturing_at_once_get_the_same_pixels(self):
        alone = os.path.join(self.folder, "alone.bmp")
        self.assertEqual(lib.CaptureScreenshot(alone, *REGION), lib.NoError)
        expected = support.read(alone)
        results = {}

        def run(thread_number):
            mine = []
            for round_number in range(5):
                path = os.path.join(self.folder, "t%d-%d.bmp" % (thread_number, round_number))
                mine.append((path, lib.CaptureScreenshot(path, *REGION)))
            results[thread_number] = mine

        with support.clipboard_lock:
            threads = [threading.Thread(target=run, args=(n,)) for n in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(WAIT)
        self.assertEqual(sorted(results), list(range(8)))
        codes = set()
        for mine in results.values():
            for path, code in mine:
                # The clipboard is one for the desktop: a capture that finds it taken by
                # another fails at one of its steps, having written its file. Openers without
                # a window count as one here, so a capture may find it open, then closed
                # under it by another.
                self.assertIn(code, AFTER_THE_FILE, path)
                self.assertTrue(support.read(path) == expected, path)
                codes.add(code)
        self.assertIn(lib.NoError, codes)

    def test_another_thread_runs_while_a_capture_does(self):
        name = r"\\.\pipe\capture-test-%d" % os.getpid()
        pipe = _winapi.CreateNamedPipe(name, PIPE_ACCESS_INBOUND, 0, 1, PIPE_BUFFER,
                                       PIPE_BUFFER, 0, 0)
        self.addCleanup(_winapi.CloseHandle, pipe)
        process = _winapi.GetCurrentProcess()
        inherited = _winapi.DuplicateHandle(process, pipe, process, 0, True,
                                            DUPLICATE_SAME_ACCESS)
        self.addCleanup(_winapi.CloseHandle, inherited)
        watchdog = subprocess.Popen(
            [sys.executable, "-c", WATCHDOG, str(WAIT / 2), str(inherited)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            close_fds=False)
        self.addCleanup(watchdog.wait)
        self.addCleanup(watchdog.kill)

        codes = []
        with support.clipboard_lock:
            capture = threading.Thread(
                target=lambda: codes.append(lib.CaptureScreenshot(name, *REGION)))
            deadline = time.time() + WAIT
            capture.start()
            try:
                _winapi.ConnectNamedPipe(pipe)
            except OSError as error:
                if error.winerror != ERROR_PIPE_CONNECTED:
                    raise
            first = _winapi.ReadFile(pipe, PIPE_BUFFER)[0]
            still_capturing = capture.is_alive()
            data = bytearray(first)
            while time.time() < deadline:
                try:
                    chunk = _winapi.ReadFile(pipe, 65536)[0]
                except BrokenPipeError:  # the capture closed its end
                    break
                if not chunk:
                    break
                data += chunk
            capture.join(WAIT)
        self.assertTrue(still_capturing)
        self.assertEqual(len(data), FILE_SIZE)  # all of it read here, none by the watchdog
        support.assert_headers(self, bytes(data), SIZE, SIZE)
        self.assertEqual(len(codes), 1)
        self.assertIn(codes[0], AFTER_THE_FILE)
