// What the clipboard tests share: a private X server, running programs with their output
// collected, finding the owner processes of a display, and test images.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/linux/owner/clipboard_lock.h"
#include "tests/support/test_display.h"

namespace clipboard_test {

// The native tests' private Xvfb (tests/support/test_display.h), for a display that
// clipboard owners serve: a test starts once none of an earlier server's owners is left on its
// number, and the owners serving it are gone once the object is, so that tests that count the
// owners of a display count only their own.
class PrivateDisplay {
public:
    explicit PrivateDisplay(int width = 1024, int height = 768);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool Started() const { return server_.Pid() > 0 && !server_.Name().empty(); }
    const std::string& Name() const { return server_.Name(); }  // ":N"

private:
    testing_x11::PrivateServer server_;
};

struct Outcome {
    bool finished = false;  // ended by itself before the time was up
    int status = -1;        // exit status when it exited normally
    std::string output;     // standard output
};

// Runs `arguments` (looked up on PATH) with `input` on standard input, collects standard
// output, and kills it if it is still running after `timeoutMs`.
Outcome Run(const std::vector<std::string>& arguments, const std::string& input = "",
            int timeoutMs = 20000);

// A program running beside the test, with its standard output on a pipe the test reads.
struct Background {
    pid_t pid = -1;
    int output = -1;
};
Background Start(const std::vector<std::string>& arguments);
// Reads the process's output until end of file; false if none came in time.
bool ReadToEnd(Background* process, std::string* output, int timeoutMs);
// Waits for it to exit; false (and killed) if it did not within the time.
bool WaitForExit(Background* process, int timeoutMs, int* status = nullptr);
void Stop(Background* process);

// A child made by fork alone that sleeps until it is killed, as multiprocessing's children
// live on beside their parent. Killed and reaped when the object goes, and ended by the
// kernel should the test process end first.
class ForkedChild {
public:
    ForkedChild();
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    bool Started() const { return pid > 0; }

    pid_t pid = -1;
};

// The processes running the program named `program` (its file name) with exactly `arguments`,
// found in /proc. A process that ends while it is looked at is passed over.
std::vector<pid_t> ProcessesOf(const std::string& program,
                               const std::vector<std::string>& arguments);
// Waits until exactly `count` such processes run; false if that did not happen in time.
bool AwaitProcessCount(const std::string& program, const std::vector<std::string>& arguments,
                       size_t count, int timeoutMs);
// The owners serving the clipboard of the X `display`.
std::vector<pid_t> OwnerProcesses(const std::string& display);
bool AwaitOwnerCount(const std::string& display, size_t count, int timeoutMs);
// The owners serving the clipboard of the Wayland compositor whose socket is at `socketPath`.
std::vector<pid_t> WaylandOwnerProcesses(const std::string& socketPath);
bool AwaitWaylandOwnerCount(const std::string& socketPath, size_t count, int timeoutMs);
// Children of this process that have exited and were not reaped.
std::vector<pid_t> ZombieChildren();
using testing_x11::DescriptorTargets;
// The parent of a process, or -1.
pid_t ParentOf(pid_t process);

// A bitmap file of the layout the capture writes (headers, then 32-bit pixels bottom row
// first), with a pattern that differs in every channel from pixel to pixel and row to row.
std::vector<uint8_t> PatternBitmapFile(uint32_t width, uint32_t height, uint32_t seed = 0);
// The 8-bit RGB bytes, top row first, that the bitmap file's pixels stand for.
std::vector<uint8_t> RgbOfBitmapFile(const std::vector<uint8_t>& file);

// Decodes a PNG with an independent decoder (Pillow under Debian's interpreter). Writes its
// mode, width, height and RGB bytes, top row first; false if it did not decode.
bool DecodePng(const std::string& png, std::string* mode, uint32_t* width, uint32_t* height,
               std::vector<uint8_t>* rgb);

// Reads CLIPBOARD in `target` with xclip, as any other client would.
Outcome ReadClipboard(const std::string& target, int timeoutMs = 30000);

// The native tests' pattern (test_display.h) over the whole root window of the display that
// DISPLAY names: captures of different places differ, and so do two variants.
bool PaintRoot(int variant);

// The clipboard lock of the X display `display` ("host:0.1" and "host:0" share one), taken
// without waiting as the X clipboard takes it; invalid when it is held or cannot be made.
linux_platform::ClipboardLock TakeDisplayLock(const char* display);

// Milliseconds on the monotonic clock.
int64_t Now();

}  // namespace clipboard_test
