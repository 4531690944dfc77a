// Our capture routine called from C++, without the interpreter, against the real Linux layer.
//
// Built a second time with BENCH_STEPS: the linker then routes every platform call the
// routine makes through a probe (-Wl,--wrap), which adds up the time and the page faults of
// each step, so that the cost of a capture can be split by step without a profiler's weight.
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>

#include "bench/worker_loop.h"
#include "capture/capture_screenshot.h"
#include "platform/environment.h"
#include "platform/linux/display/display_testing.h"
#include "platform/linux/x11/x11_kept_connection.h"
#include "platform/linux/x11/x11_kept_connection_testing.h"
#ifdef BENCH_WAYLAND
#include "platform/linux/wayland/wayland_kept_connection_testing.h"
#endif

#ifdef BENCH_STEPS
#include <sys/resource.h>

#include <cstdio>
#endif

namespace {

// BENCH_OURS_LEVERS=unkept: a connection of its own for every capture, the plain request and
// one thread for the pixel read, as before the display layer kept them; one-thread: the kept
// connection with the pixel read on one thread; threads-N: every pixel read, whatever its
// size, on N threads (bench/kept.py weighs each); wayland-unkept: a compositor connection and
// buffer of its own for every capture (bench/wayland.py).
void ChooseLevers()
{
    const char* levers = std::getenv("BENCH_OURS_LEVERS");
    const std::string chosen = levers ? levers : "";
#ifdef BENCH_WAYLAND
    if (chosen == "wayland-unkept")
        linux_platform::SetWaylandKeepingForBenchmarks(false);
#endif
    if (chosen == "unkept")
        linux_platform::SetX11KeepingForBenchmarks(false);
    if (chosen == "unkept" || chosen == "one-thread")
        linux_platform::SetConversionThreadsForBenchmarks(1);
    if (chosen.rfind("threads-", 0) == 0)
        linux_platform::SetConversionThreadsForBenchmarks(std::atoi(chosen.c_str() + 8));
}

int CaptureOurs(const std::string& path, bench::Rect rect, std::string* error)
{
    // A thread given a display of its own takes it into the copy of the environment its next
    // capture reads, as the module takes a thread's under the interpreter's lock.
    if (const char* display = bench::ThreadDisplay()) {
        static std::mutex environmentGuard;
        const std::lock_guard<std::mutex> hold(environmentGuard);
        setenv("DISPLAY", display, 1);
        TakeEnvironmentForCapture();
    }
    // The harness names its files in ASCII; each byte widens to one character.
    const std::wstring wide(path.begin(), path.end());
    const CaptureScreenshotError result =
        CaptureScreenshot(wide.c_str(), rect.x, rect.y, rect.x + rect.width, rect.y + rect.height);
    if (result != NoError)
        *error = "result " + std::to_string(static_cast<int>(result));
    return static_cast<int>(result);
}

#ifdef BENCH_STEPS

enum Step {
    kCreateDC,
    kCreateCompatibleDC,
    kCreateCompatibleBitmap,
    kSelectObject,
    kBitBlt,
    kGetObject,
    kGetDIBits,
    kDeleteObject,
    kDeleteDC,
    kGlobalAlloc,
    kGlobalLock,
    kGlobalUnlock,
    kGlobalFree,
    kCreateFile,
    kWriteFile,
    kGetFileType,
    kCloseHandle,
    kDeleteFile,
    kOpenClipboard,
    kEmptyClipboard,
    kSetClipboardData,
    kCloseClipboard,
    kStepCount
};

const char* const kStepNames[kStepCount] = {"CreateDCW",
                                            "CreateCompatibleDC",
                                            "CreateCompatibleBitmap",
                                            "SelectObject",
                                            "BitBlt",
                                            "GetObjectW",
                                            "GetDIBits",
                                            "DeleteObject",
                                            "DeleteDC",
                                            "GlobalAlloc",
                                            "GlobalLock",
                                            "GlobalUnlock",
                                            "GlobalFree",
                                            "CreateFileW",
                                            "WriteFile",
                                            "GetFileType",
                                            "CloseHandle",
                                            "DeleteFileW",
                                            "OpenClipboard",
                                            "EmptyClipboard",
                                            "SetClipboardData",
                                            "CloseClipboard"};

struct Totals {
    long calls;
    double seconds;
    long faults;
};

// Summed over the threads that capture at once, so that a step's share of the calls' time
// shows what the threads wait for there.
std::mutex totalsGuard;
Totals totals[kStepCount];

long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// What the calls nested in the current one took, so that each step counts only its own
// share when one platform service calls another.
thread_local double nestedSeconds = 0;
thread_local long nestedFaults = 0;

class Probe {
public:
    explicit Probe(Step step)
        : step_(step),
          outerSeconds_(nestedSeconds),
          outerFaults_(nestedFaults),
          start_(std::chrono::steady_clock::now()),
          startFaults_(MinorFaults())
    {
        nestedSeconds = 0;
        nestedFaults = 0;
    }
    ~Probe()
    {
        const double took = bench::Seconds(std::chrono::steady_clock::now() - start_);
        const long faults = MinorFaults() - startFaults_;
        const std::lock_guard<std::mutex> hold(totalsGuard);
        totals[step_].calls += 1;
        totals[step_].seconds += took - nestedSeconds;
        totals[step_].faults += faults - nestedFaults;
        nestedSeconds = outerSeconds_ + took;
        nestedFaults = outerFaults_ + faults;
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

private:
    Step step_;
    double outerSeconds_;
    long outerFaults_;
    std::chrono::steady_clock::time_point start_;
    long startFaults_;
};

std::string ReportSteps()
{
    std::string words;
    char item[160];
    const std::lock_guard<std::mutex> hold(totalsGuard);
    for (int i = 0; i < kStepCount; ++i) {
        if (totals[i].calls == 0)
            continue;
        std::snprintf(item, sizeof item, "%s%s:%ld:%.9f:%ld", words.empty() ? "" : " ",
                      kStepNames[i], totals[i].calls, totals[i].seconds, totals[i].faults);
        words += item;
        totals[i] = Totals{};
    }
    return words;
}

#endif  // BENCH_STEPS

}  // namespace

#ifdef BENCH_STEPS

// The real services, renamed by the linker, and the probes that stand in for them.
#define BENCH_PROBE(step, type, name, parameters, arguments) \
    extern "C" type __real_##name parameters;                \
    extern "C" type __wrap_##name parameters                 \
    {                                                        \
        Probe probe(step);                                   \
        return __real_##name arguments;                      \
    }

BENCH_PROBE(kCreateDC, HDC, CreateDCW, (LPCWSTR a, LPCWSTR b, LPCWSTR c, const DEVMODEW* d),
            (a, b, c, d))
BENCH_PROBE(kCreateCompatibleDC, HDC, CreateCompatibleDC, (HDC a), (a))
BENCH_PROBE(kCreateCompatibleBitmap, HBITMAP, CreateCompatibleBitmap, (HDC a, int b, int c),
            (a, b, c))
BENCH_PROBE(kSelectObject, HGDIOBJ, SelectObject, (HDC a, HGDIOBJ b), (a, b))
BENCH_PROBE(kBitBlt, BOOL, BitBlt,
            (HDC a, int b, int c, int d, int e, HDC f, int g, int h, DWORD i),
            (a, b, c, d, e, f, g, h, i))
BENCH_PROBE(kGetObject, int, GetObjectW, (HANDLE a, int b, LPVOID c), (a, b, c))
BENCH_PROBE(kGetDIBits, int, GetDIBits,
            (HDC a, HBITMAP b, UINT c, UINT d, LPVOID e, LPBITMAPINFO f, UINT g),
            (a, b, c, d, e, f, g))
BENCH_PROBE(kDeleteObject, BOOL, DeleteObject, (HGDIOBJ a), (a))
BENCH_PROBE(kDeleteDC, BOOL, DeleteDC, (HDC a), (a))
BENCH_PROBE(kGlobalAlloc, HGLOBAL, GlobalAlloc, (UINT a, SIZE_T b), (a, b))
BENCH_PROBE(kGlobalLock, LPVOID, GlobalLock, (HGLOBAL a), (a))
BENCH_PROBE(kGlobalUnlock, BOOL, GlobalUnlock, (HGLOBAL a), (a))
BENCH_PROBE(kGlobalFree, HGLOBAL, GlobalFree, (HGLOBAL a), (a))
BENCH_PROBE(kCreateFile, HANDLE, CreateFileW,
            (LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g),
            (a, b, c, d, e, f, g))
BENCH_PROBE(kWriteFile, BOOL, WriteFile, (HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e),
            (a, b, c, d, e))
BENCH_PROBE(kGetFileType, DWORD, GetFileType, (HANDLE a), (a))
BENCH_PROBE(kCloseHandle, BOOL, CloseHandle, (HANDLE a), (a))
BENCH_PROBE(kDeleteFile, BOOL, DeleteFileW, (LPCWSTR a), (a))
BENCH_PROBE(kOpenClipboard, BOOL, OpenClipboard, (HWND a), (a))
BENCH_PROBE(kEmptyClipboard, BOOL, EmptyClipboard, (void), ())
BENCH_PROBE(kSetClipboardData, HANDLE, SetClipboardData, (UINT a, HANDLE b), (a, b))
BENCH_PROBE(kCloseClipboard, BOOL, CloseClipboard, (void), ())

int main()
{
    ChooseLevers();
    return bench::RunWorker(CaptureOurs, ReportSteps);
}

#else

int main()
{
    ChooseLevers();
    return bench::RunWorker(CaptureOurs, nullptr);
}

#endif
