// What a capture reads of the environment: only the copy taken for it (platform/environment.h),
// as the interpreter module takes it while it holds the interpreter's lock, or as the capture
// starts. Neither the layer nor a library it calls reads the environment itself meanwhile,
// where another thread of the host may be changing it; a change after the copy was taken is
// not seen by that capture, and the copy goes with the capture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "capture/capture_screenshot.h"
#include "platform/environment.h"
#include "tests/support/environment_reads.h"
#include "tests/support/painted_server_test.h"
#include "tests/support/test_display.h"

namespace {

using testing_x11::Wide;

bool FileWritten(CaptureScreenshotError result)
{
    return result == NoError || result >= OpenClipboardError;
}

class CaptureEnvironment : public testing_x11::PaintedServerTest {
protected:
    CaptureScreenshotError Capture(int right, int bottom) const
    {
        return CaptureScreenshot(path_.c_str(), 0, 0, right, bottom);
    }

    testing_x11::ScratchFolder folder_;
    const std::wstring path_ = Wide(folder_ / "shot.bmp");
};

TEST_F(CaptureEnvironment, ACaptureReadsNoVariableButFromItsCopy)
{
    // Twice each way: the first capture connects and starts the clipboard's owner, the
    // second finds the kept connection and hands over to the running owner.
    for (const bool announced : {true, true, false, false}) {
        SCOPED_TRACE(announced ? "copy taken before" : "copy taken as the capture starts");
        const testing_x11::EnvironmentReads reads;
        if (announced)
            TakeEnvironmentForCapture();
        EXPECT_TRUE(FileWritten(Capture(format_.width, format_.height)));
        EXPECT_EQ(reads.Names(), std::set<std::string>());
    }
}

TEST_F(CaptureEnvironment, TheCaptureSeesTheCopyAndTheCopyGoesWithIt)
{
    TakeEnvironmentForCapture();
    // Changed once the copy was taken: that capture does not see it, the next one does.
    setenv("DISPLAY", ":9999", 1);
    EXPECT_TRUE(FileWritten(Capture(8, 8)));
    EXPECT_EQ(CreateDCError, Capture(8, 8));
    setenv("DISPLAY", server_.Name().c_str(), 1);
    TakeEnvironmentForCapture();
    unsetenv("DISPLAY");
    EXPECT_TRUE(FileWritten(Capture(8, 8)));
    EXPECT_EQ(CreateDCError, Capture(8, 8));
}

}  // namespace
