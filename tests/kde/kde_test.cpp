// Captures on KDE Plasma's compositor. KWin offers no screencopy, so the capture goes through
// the desktop portal, whose KDE backend takes KWin's screenshot, without asking, for a caller
// outside a sandbox; the portal's picture is the wallpaper, pixel for pixel, as KWin's own
// screenshot shows it. KWin offers data control, which the clipboard uses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/owner/clipboard_protocol.h"
#include "platform/linux/process/unique_descriptor.h"
#include "tests/support/clipboard_test_support.h"
#include "tests/support/kde_session.h"

namespace {

using testing_kde::CaptureWithProgram;
using testing_kde::KdeSession;
using testing_kde::ProgramCapture;

constexpr int kWidth = 203, kHeight = 151;

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(opendir(folder.c_str()));
    while (dirent* entry = dir ? readdir(dir.get()) : nullptr)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    return names;
}

// Through the capture program, as a caller on a KDE desktop would: the whole screen, a small
// rectangle, rectangles partly off the screen (black there), one pixel, and one across the
// middle, where two outputs meet. The screen is in pixels, an output at scale 2 as large as
// its mode. KDE's portal writes each screenshot into the Pictures folder; none is left there.
TEST(KdePortal, TheScreenIsCapturedPixelExactAndThePortalsFilesRemoved)
{
    const std::string missing = KdeSession::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    struct Case {
        const char* what;
        testing_kde::Layout layout;
    };
    // Odd sizes: no row of the picture is a round number of bytes.
    const Case layouts[] = {{"one output", {kWidth, kHeight, 1, 1, false}},
                            {"one output at scale 2", {101, 75, 2, 1, false}},
                            {"two outputs side by side", {121, 90, 1, 2, false}}};
    for (const Case& layout : layouts) {
        SCOPED_TRACE(layout.what);
        KdeSession session;
        std::string why;
        ASSERT_TRUE(session.Start(layout.layout, &why)) << why;
        const int width = session.Width(), height = session.Height();
        struct Rectangle {
            int left, top, right, bottom;
        };
        const Rectangle rectangles[] = {{0, 0, width, height},
                                        {37, 11, 50, 18},
                                        {width / 2, -height / 2, width + width / 2, height / 2},
                                        {-3, height - 2, 2, height + 1},
                                        {width - 1, height - 1, width, height},
                                        {width / 2 - 7, height / 3, width / 2 + 9, height / 3 + 5}};
        for (const Rectangle& r : rectangles) {
            SCOPED_TRACE(testing::Message()
                         << r.left << "," << r.top << " - " << r.right << "," << r.bottom);
            const ProgramCapture capture =
                CaptureWithProgram(session, r.left, r.top, r.right, r.bottom);
            EXPECT_EQ(capture.printed, "NoError\n") << session.Logs();
            EXPECT_EQ(testing_wayland::FirstDifference(
                          session.ExpectedBitmap(r.left, r.top, r.right, r.bottom), capture.pixels,
                          r.right - r.left, r.bottom - r.top),
                      "");
        }
        EXPECT_EQ(FilesIn(session.PicturesFolder()), std::vector<std::string>());
    }
}

// Without a Pictures folder KDE's portal cannot save its screenshot and refuses: the capture
// fails at its first step and writes no file.
TEST(KdePortal, WithoutAPicturesFolderThePortalRefuses)
{
    const std::string missing = KdeSession::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    KdeSession session;
    std::string why;
    testing_kde::Layout layout;
    layout.pictures = false;
    ASSERT_TRUE(session.Start(layout, &why)) << why;
    const ProgramCapture capture = CaptureWithProgram(session, 0, 0, 10, 10);
    EXPECT_EQ(capture.printed, "CreateDCError\n") << session.Logs();
    EXPECT_TRUE(capture.file.empty());
    for (const std::string& name : FilesIn(session.Home()))
        EXPECT_EQ(name.find(".png"), std::string::npos) << name;
    EXPECT_NE(access(session.PicturesFolder().c_str(), F_OK), 0);
}

// The capture owners of the clipboard on this compositor: the Wayland owner program, started
// with the socket's path.
std::vector<pid_t> Owners(const KdeSession& session)
{
    return clipboard_test::WaylandOwnerProcesses(session.SocketPath());
}

bool AwaitOwners(const KdeSession& session, size_t count)
{
    // Generous: the machine may be busy with many other tests.
    return clipboard_test::AwaitWaylandOwnerCount(session.SocketPath(), count, 30000);
}

// wl-paste, another client of KWin's: the selection's types, or its bytes in one of them.
testing_wayland::RunResult Paste(const KdeSession& session,
                                 const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/usr/bin/wl-paste"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing_wayland::RunAsUser(argv, session.ClientEnvironment(), session.OutFolder());
}

// KWin offers data control: the capture's image is the seat's selection, served after the
// capture program has exited, with XWayland's DISPLAY set as well or not (XWayland's clipboard
// is then KWin's to bridge). image/bmp is the file byte for byte, image/png the same pixels to
// an independent decoder; the next capture hands its image to the same owner; another client's
// copy ends it.
TEST(KdeClipboard, TheCaptureIsTheSeatsSelectionThroughDataControl)
{
    std::string missing = KdeSession::Missing();
    for (const char* program : {"/usr/bin/Xwayland", "/usr/bin/wl-paste", "/usr/bin/wl-copy"})
        if (missing.empty() && access(program, X_OK) != 0)
            missing = std::string(program) + " is not installed";
    if (!missing.empty())
        GTEST_SKIP() << missing;
    KdeSession session;
    std::string why;
    ASSERT_TRUE(session.Start({kWidth, kHeight, 1, 1, true}, &why)) << why;

    struct Case {
        const char* what;
        std::vector<std::string> env;
        int left, top, right, bottom;
    };
    const Case cases[] = {
        {"Wayland alone", {}, 5, 7, 104, 77},
        {"with XWayland's DISPLAY", {"DISPLAY=" + session.XDisplay()}, 0, 0, kWidth, kHeight}};
    std::vector<pid_t> before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramCapture capture =
            CaptureWithProgram(session, c.left, c.top, c.right, c.bottom, c.env);
        ASSERT_EQ(capture.printed, "NoError\n") << session.Logs();
        EXPECT_EQ(testing_wayland::FirstDifference(
                      session.ExpectedBitmap(c.left, c.top, c.right, c.bottom), capture.pixels,
                      c.right - c.left, c.bottom - c.top),
                  "");
        ASSERT_TRUE(AwaitOwners(session, 1));
        // The first capture's owner serves the next one too.
        if (!before.empty()) {
            EXPECT_EQ(Owners(session), before);
        }
        before = Owners(session);

        const testing_wayland::RunResult types = Paste(session, {"--list-types"});
        EXPECT_EQ(types.status, 0);
        std::vector<std::string> offered;
        std::istringstream lines(types.output);
        for (std::string line; std::getline(lines, line);)
            offered.push_back(line);
        std::sort(offered.begin(), offered.end());
        EXPECT_EQ(offered, (std::vector<std::string>{"image/bmp", "image/png"}));
        const testing_wayland::RunResult bmp =
            Paste(session, {"--no-newline", "--type", "image/bmp"});
        EXPECT_TRUE(bmp.status == 0 && bmp.output == capture.file)
            << bmp.output.size() << " bytes pasted, the file has " << capture.file.size();
        const testing_wayland::RunResult png =
            Paste(session, {"--no-newline", "--type", "image/png"});
        std::string mode;
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(clipboard_test::DecodePng(png.output, &mode, &width, &height, &rgb));
        EXPECT_EQ(mode, "RGB");
        EXPECT_TRUE(rgb == clipboard_test::RgbOfBitmapFile(
                               std::vector<uint8_t>(capture.file.begin(), capture.file.end())));
    }

    const testing_wayland::RunResult copied = testing_wayland::RunAsUser(
        {"/bin/sh", "-c", "/usr/bin/wl-copy 'other data' >/dev/null 2>&1"},
        session.ClientEnvironment(), session.OutFolder());
    ASSERT_EQ(copied.status, 0);
    EXPECT_TRUE(AwaitOwners(session, 0));
    EXPECT_EQ(Paste(session, {"--no-newline"}).output, "other data");
    EXPECT_EQ(FilesIn(session.PicturesFolder()), std::vector<std::string>());
}

}  // namespace
