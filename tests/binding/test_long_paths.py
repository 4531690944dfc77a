"""Paths of every length reach the routine whole, whether the converted path fits the
wrapper's frame or goes to the heap, and the heap copy is given back on every return."""

import os

import pytest

import support


def wide_size(ffi):
    return ffi.sizeof("wchar_t")


def lengths(ffi):
    bound = support.STACK_SCRATCH_BYTES // wide_size(ffi) - 1  # characters before the terminator
    return sorted({1, 159, 160, 1000, bound, bound + 1, 4000})


@pytest.mark.parametrize("unit", ["p", "\u00e9", "\U0001f600"])
def test_paths_reach_the_routine_whole(ffi, lib, tmp_path, unit):
    for length in lengths(ffi):
        if length * len(unit.encode()) > 4000:
            continue  # past the file system's path limit in bytes
        folder = tmp_path / f"run{length}"
        folder.mkdir()
        os.chdir(folder)
        path = support.make_path(length, unit)
        assert lib.CaptureScreenshot(path, 0, 0, 3, 2) == lib.NoError, length
        assert support.every_file(folder) == [path]
        assert support.read_bmp(path)[:2] == (3, 2)


def test_a_path_past_the_system_limit_reaches_the_file_step(ffi, lib, tmp_path):
    # One name of that length: cut anywhere within the name limit, it would make a file.
    path = "r" * 100000
    assert lib.CaptureScreenshot(path, 0, 0, 3, 2) == lib.CreateFileError
    assert support.every_file(tmp_path) == []


def test_a_native_long_path_is_passed_as_it_is(ffi, lib, tmp_path):
    path = support.make_path(3000)
    assert lib.CaptureScreenshot(ffi.new("wchar_t[]", path), 0, 0, 3, 2) == lib.NoError
    assert support.every_file(tmp_path) == [path]


def leak_cases():
    long_path = "q" * 100000
    # A later coordinate that does not convert, and a path whose conversion fails at its
    # last element: both after the scratch is taken.
    yield pytest.param(long_path, (0, 0, 4, 2**40), OverflowError, 20000, id="coordinate")
    yield pytest.param(long_path, (0, 0, "4", 4), TypeError, 20000, id="third-coordinate")
    yield pytest.param(["q"] * 19999 + [7], (0, 0, 4, 4), TypeError, 2000, id="path-element")


@pytest.mark.parametrize("path, coordinates, error, calls", leak_cases())
def test_a_failed_call_after_a_long_path_gives_the_scratch_back(
        ffi, lib, path, coordinates, error, calls):
    heap_in_use = support.heap_counter()
    if heap_in_use is None:
        pytest.skip("no count of the C heap in this process")
    scratch = len(path) * wide_size(ffi)
    assert scratch > support.STACK_SCRATCH_BYTES

    def fail_once():
        with pytest.raises(error):
            lib.CaptureScreenshot(path, *coordinates)

    for _ in range(100):  # allocator and interpreter caches settle first
        fail_once()
    heap_before = heap_in_use()
    resident_before = support.resident_bytes()
    batch = 500
    for done in range(0, calls, batch):
        for _ in range(batch):
            fail_once()
        # Stop early on a leak rather than run the machine out of memory.
        assert heap_in_use() - heap_before < 64 << 20, f"after {done + batch} calls"
    heap_growth = heap_in_use() - heap_before
    resident_growth = support.resident_bytes() - resident_before
    print(f"{calls} calls of {scratch} bytes of scratch each: C heap grew by {heap_growth} "
          f"bytes, resident memory by {resident_growth} bytes")
    # One scratch kept in a thousand calls would already exceed this.
    assert heap_growth < scratch * calls // 1000
    if not os.environ.get("CAPTURE_SANITIZED"):  # the sanitizer keeps freed memory a while
        assert resident_growth < 32 << 20
