/*
 * Checks the conversions between "#RRGGBB" text and TColor, where red lands in the lowest byte:
 * "#010203" reads as 0x030201, and writing produces upper-case pairs.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "FCalendar.h"

struct THexCase {
  const char* Text;
  TColor Color;
};

TEST(AppColors, HexToColorReadsRedGreenBlueIntoTheLowThreeBytes) {
  // Leading '#' signs are skipped, however many. Any length other than six digits, the three-digit
  // form included, yields 0 rather than an error.
  const THexCase cases[] = {
      {"#0088FF", 0xFF8800}, {"#0088ff", 0xFF8800}, {"0088FF", 0xFF8800}, {"##0088FF", 0xFF8800},
      {"#FFF", 0},           {"", 0},               {"0088FF0", 0},       {"#", 0},
      {"#ffffff", 0xFFFFFF}, {"#010203", 0x030201},
  };
  for (const THexCase& c : cases) EXPECT_EQ(HexToColor(c.Text), c.Color) << '"' << c.Text << '"';
}

TEST(AppColors, ColorToHexWritesUpperCasePairsAndRoundTrips) {
  const THexCase cases[] = {{"#0088FF", 0xFF8800}, {"#000000", 0}, {"#FFFFFF", 0xFFFFFF}, {"#0A0B0C", 0x0C0B0A}};
  for (const THexCase& c : cases) {
    EXPECT_EQ(ColorToHex(c.Color), c.Text);
    EXPECT_EQ(HexToColor(ColorToHex(c.Color)), c.Color);
  }
  // Bytes above the colour (system colour entries) are not written.
  EXPECT_EQ(ColorToHex(0xFF0000FFu), "#FF0000");
}

TEST(AppColors, APairThatIsNotHexadecimalRaises) {
  // Text of the right length with a non-hex pair, even a space, throws instead of returning 0.
  for (const char* text : {"#GG0000", "#00ZZ00", "#0000 1"}) EXPECT_THROW(HexToColor(text), std::invalid_argument) << text;
}
