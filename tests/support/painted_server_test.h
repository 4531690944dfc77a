// A test against a private display of its own with the known picture painted on it, which
// DISPLAY names from SetUp on.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_display.h"

namespace testing_x11 {

class PaintedServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(StartPaintedServer(&server_, ServerOptions(), &format_, &why)) << why;
    }

    PrivateServer server_;
    ServerFormat format_;
};

}  // namespace testing_x11
