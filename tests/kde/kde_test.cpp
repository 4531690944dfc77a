// Captures on KDE Plasma's compositor. KWin offers no screencopy, so the capture goes through
// the desktop portal, whose KDE backend takes KWin's screenshot, without asking, for a caller
// outside a sandbox; the portal's picture is the wallpaper, pixel for pixel, as KWin's own
// screenshot shows it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kde_session.h"

namespace {

using testing_kde::CaptureWithProgram;
using testing_kde::KdeSession;
using testing_kde::ProgramCapture;

// Odd sizes: no row of the picture is a round number of bytes.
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
// rectangle, rectangles partly off the screen (black there) and one pixel. KDE's portal writes
// each screenshot into the Pictures folder; none is left there.
TEST(KdePortal, TheScreenIsCapturedPixelExactAndThePortalsFilesRemoved)
{
    const std::string missing = KdeSession::Missing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    KdeSession session;
    std::string why;
    ASSERT_TRUE(session.Start(kWidth, kHeight, &why)) << why;

    struct Case {
        int left, top, right, bottom;
    };
    const Case cases[] = {{0, 0, kWidth, kHeight},
                          {37, 11, 50, 18},
                          {kWidth / 2, -kHeight / 2, kWidth + kWidth / 2, kHeight / 2},
                          {-3, kHeight - 2, 2, kHeight + 1},
                          {kWidth - 1, kHeight - 1, kWidth, kHeight}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.left << "," << c.top << " - " << c.right << "," << c.bottom);
        const ProgramCapture capture =
            CaptureWithProgram(session, c.left, c.top, c.right, c.bottom);
        // The file is complete before the clipboard step, which without DISPLAY has only
        // Wayland's clipboard to use: whether that serves is the clipboard tests' matter.
        EXPECT_TRUE(capture.printed == "NoError\n" || capture.printed == "OpenClipboardError\n")
            << capture.printed << session.Logs();
        EXPECT_EQ(testing_wayland::FirstDifference(
                      session.ExpectedBitmap(c.left, c.top, c.right, c.bottom), capture.pixels,
                      c.right - c.left, c.bottom - c.top),
                  "");
    }
    EXPECT_EQ(FilesIn(session.PicturesFolder()), std::vector<std::string>());
}

}  // namespace
