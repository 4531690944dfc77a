// What readers of the clipboard get, checked against the bitmap file it must hold.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/clipboard_test_support.h"

namespace clipboard_test {

inline std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

// Everything a reader can get: the offered targets, the bitmap file byte for byte, and a PNG
// that an independent decoder turns into the same pixels.
inline void ExpectClipboardServes(const std::vector<uint8_t>& file)
{
    ASSERT_GT(file.size(), 54u);
    const Outcome targets = ReadClipboard("TARGETS");
    ASSERT_TRUE(targets.finished);
    EXPECT_EQ(Lines(targets.output),
              (std::set<std::string>{"TARGETS", "TIMESTAMP", "image/bmp", "image/png"}));

    const Outcome bmp = ReadClipboard("image/bmp");
    ASSERT_TRUE(bmp.finished);
    EXPECT_EQ(bmp.status, 0);
    EXPECT_TRUE(bmp.output == std::string(file.begin(), file.end()))
        << "image/bmp: " << bmp.output.size() << " bytes against " << file.size();

    const Outcome png = ReadClipboard("image/png");
    ASSERT_TRUE(png.finished);
    std::string mode;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(DecodePng(png.output, &mode, &width, &height, &rgb));
    EXPECT_EQ(mode, "RGB");
    EXPECT_EQ(width, file[18] | file[19] << 8 | file[20] << 16 | uint32_t(file[21]) << 24);
    EXPECT_EQ(height, file[22] | file[23] << 8 | file[24] << 16 | uint32_t(file[25]) << 24);
    EXPECT_TRUE(rgb == RgbOfBitmapFile(file)) << "decoded PNG pixels differ";
}

}  // namespace clipboard_test
