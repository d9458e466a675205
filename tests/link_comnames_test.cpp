// COM port names as the Windows link takes and shows them.
#include <gtest/gtest.h>

#include "link/ComNames.h"

// Runs one table of names through ComPortName and ComPortNumber, which must agree: numbers 1 to
// 255 without a leading zero are accepted in either letter case, with or without the device
// prefix, and any refused name has number 0.
TEST(ComNames, AcceptedFormsAndTheirShownName)
{
    const struct {
        const char* given;
        const char* shown; // nullptr: refused
        int number;
    } cases[] = {
        {"COM1", "COM1", 1},
        {"COM255", "COM255", 255},
        {"com12", "COM12", 12},
        {"\\\\.\\COM12", "COM12", 12},
        {"\\\\.\\com3", "COM3", 3},
        {"COM0", nullptr, 0},
        {"COM256", nullptr, 0},
        {"COM012", nullptr, 0},
        {"COM", nullptr, 0},
        {"COM1 ", nullptr, 0},
        {"COMX", nullptr, 0},
        {"LPT1", nullptr, 0},
        {"/dev/ttyUSB0", nullptr, 0},
        {"\\\\.\\", nullptr, 0},
        {"COM99999999999", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto name = ComPortName(c.given);
        if (c.shown) {
            // Fatal, because the next line dereferences the optional.
            ASSERT_TRUE(name.has_value()) << c.given;
            EXPECT_EQ(*name, c.shown) << c.given;
        } else {
            EXPECT_FALSE(name.has_value()) << c.given;
        }
        EXPECT_EQ(ComPortNumber(c.given), c.number) << c.given;
    }
}
