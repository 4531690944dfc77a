// Times the capture's graphics steps on the display that DISPLAY names, once through each
// copy path: `x11_copy_timing [repetitions] [file]`. Each round opens its own display
// context, as a capture does, and writes the pixels to `file` (default /dev/null).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "demo/screen_size.h"
#include "platform/linux/display/display_testing.h"
#include "platform/win32.h"

using linux_platform::CopyPath;

namespace {

// Monotonic, so setting the system clock cannot distort an interval; only differences between two
// readings mean anything.
double Milliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One sample per successful round in each vector, so index i refers to the same round in all six.
struct Times {
    int width = 0, height = 0;  // the screen's
    std::vector<double> open, copy, read, write, release, total;
};

// Takes the samples by value because sorting reorders them, and needs at least one. The median is
// the element at size / 2: of 30 samples, the 16th smallest.
void Report(const char* what, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
        sum += s;
    printf("  %-8s best %7.2f  median %7.2f  mean %7.2f ms\n", what, samples.front(),
           samples[samples.size() / 2], sum / samples.size());
}

// Runs one capture by hand, reading the clock between phases. The phases adjoin, so the five
// intervals add up to the total; allocating the pixel block counts as reading, and creating and
// closing the file as writing.
bool Round(CopyPath path, const wchar_t* file, Times* times)
{
    const double t0 = Milliseconds();
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    if (!display)
        return false;
    // Has to come before BitBlt, the step whose path is being chosen; the path really taken is
    // asked for afterwards.
    linux_platform::PreferCopyPath(display, path);
    HDC memory = CreateCompatibleDC(display);
    const int width = times->width, height = times->height;
    HBITMAP bitmap = CreateCompatibleBitmap(display, width, height);
    HGDIOBJ stock = SelectObject(memory, bitmap);
    const double t1 = Milliseconds();
    const BOOL copied = BitBlt(memory, 0, 0, width, height, display, 0, 0, SRCCOPY);
    const double t2 = Milliseconds();
    CopyPath used = CopyPath::Reply;
    const bool known = linux_platform::LastCopyPath(display, &used);

    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 32;
    // Widened before multiplying, so the product is computed in SIZE_T: 1920 x 1080 x 4 = 8294400
    // bytes.
    const SIZE_T size = static_cast<SIZE_T>(width) * height * 4;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    void* pixels = GlobalLock(block);
    const int rows = GetDIBits(display, bitmap, 0, static_cast<UINT>(height), pixels,
                               reinterpret_cast<LPBITMAPINFO>(&info), DIB_RGB_COLORS);
    const double t3 = Milliseconds();
    HANDLE out =
        CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(out, pixels, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(out);
    const double t4 = Milliseconds();
    GlobalUnlock(block);
    GlobalFree(block);
    // The bitmap must be out of the memory context before it can be deleted, so the original
    // object goes back first.
    SelectObject(memory, stock);
    DeleteObject(bitmap);
    DeleteDC(memory);
    DeleteDC(display);
    const double t5 = Milliseconds();

    // A copy that went through the other path would put its time under the wrong heading, so it
    // fails the round just as a short read or write does. Samples are stored only after this
    // check.
    if (!copied || !known || used != path || rows != height || written != size) {
        fprintf(stderr, "round failed (copied %d, path %s, rows %d)\n", copied,
                !known                    ? "?"
                : used == CopyPath::Reply ? "reply"
                                          : "shared memory",
                rows);
        return false;
    }
    times->open.push_back(t1 - t0);
    times->copy.push_back(t2 - t1);
    times->read.push_back(t3 - t2);
    times->write.push_back(t4 - t3);
    times->release.push_back(t5 - t4);
    times->total.push_back(t5 - t0);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? atoi(argv[1]) : 30;
    std::vector<wchar_t> file;
    // Each byte becomes one wide character of the same value; the cast through unsigned char keeps
    // bytes from 0x80 up from turning negative.
    for (const char* at = argc > 2 ? argv[2] : "/dev/null"; *at; ++at)
        file.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*at)));
    file.push_back(0);

    const struct {
        CopyPath path;
        const char* name;
    } paths[] = {{CopyPath::Reply, "image request"}, {CopyPath::SharedMemory, "shared memory"}};
    int width = 0, height = 0;
    if (!ScreenSize(&width, &height)) {
        fprintf(stderr, "x11_copy_timing: no display\n");
        return 1;
    }
    printf("screen %d x %d\n", width, height);
    // Each path gets fresh Times, so samples never mix, and its report is printed only once all
    // its rounds have succeeded; the first failed round ends the program with status 1.
    for (const auto& p : paths) {
        Times times;
        times.width = width;
        times.height = height;
        for (int i = 0; i < repetitions; ++i)
            if (!Round(p.path, file.data(), &times))
                return 1;
        printf("%s (%d rounds)\n", p.name, repetitions);
        Report("open", times.open);
        Report("copy", times.copy);
        Report("read", times.read);
        Report("write", times.write);
        Report("release", times.release);
        Report("total", times.total);
    }
    return 0;
}
