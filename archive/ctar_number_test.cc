/*
 * Checks the '#' number form on its own. It compares the exact 12-byte fields that to64split
 * writes for values near the 6- and 11-digit borders, and checks that decoding stops at the first
 * byte outside the alphabet. It also covers the -1 path, which leaves the outputs untouched, and
 * round trips of doubles through dbl_to_ascii and ascii_to_dbl.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "archive/ctar.h"

namespace {

std::string encode(uint64_t v) {
  char f[12];
  // Zeroed first so the five bytes the short form never writes compare as zero bytes; all 12 bytes
  // are returned, so any stray write past the digits shows up.
  memset(f, 0, sizeof f);
  to64split((uint32_t)v, (uint32_t)(v >> 32), f);
  return std::string(f, sizeof f);
}

uint64_t decode(const std::string &f) {
  uint32_t low = 0, high = 0;
  EXPECT_EQ(ascii_to_offset(&low, &high, f.c_str()), 0) << f;
  return (uint64_t)high << 32 | low;
}

// Digit k is bits 6(k-1)..6k-1; the alphabet runs ./0-9A-Za-z.
TEST(HashNumber, DigitsLeastSignificantFirst) {
  struct {
    uint64_t v;
    std::string field;
  } cases[] = {
      {0, std::string("#......") + std::string(5, '\0')},
      {1, std::string("#/.....") + std::string(5, '\0')},
      {63, std::string("#z.....") + std::string(5, '\0')},
      {64, std::string("#./....") + std::string(5, '\0')},
      {(12ULL << 6) | 38, std::string("#aA....") + std::string(5, '\0')},
      {1ULL << 31, std::string("#.....0") + std::string(5, '\0')},
      {1ULL << 32, "#.....2....."},
      {UINT64_MAX, "#zzzzzzzzzzD"},  // the 11th digit holds bits 60-63
  };
  // As a worked case, 1 << 31 puts bit 31 in digit 6 (bits 30-35) with value 2, which is '0',
  // hence "#.....0". 1 << 32 makes HIGH nonzero, so all 11 digits are written.
  for (const auto &c : cases) {
    EXPECT_EQ(encode(c.v), c.field) << c.v;
    EXPECT_EQ(decode(c.field), c.v) << c.field;
  }
}

TEST(HashNumber, DecodingStopsOutsideTheAlphabet) {
  EXPECT_EQ(decode(std::string("#/.\0zzzzzzzz", 12)), 1u);
  EXPECT_EQ(decode("#/-zzzzzzzzz"), 1u);
  EXPECT_EQ(decode(std::string("#\0", 2)), 0u);
}

TEST(HashNumber, NotHashFormLeavesOutputsAlone) {
  uint32_t low = 11, high = 22;
  EXPECT_EQ(ascii_to_offset(&low, &high, "00000001000"), -1);
  EXPECT_EQ(low, 11u);
  EXPECT_EQ(high, 22u);
  double d = 3.5;
  EXPECT_EQ(ascii_to_dbl(&d, "00000001000"), -1);
  EXPECT_EQ(d, 3.5);
}

TEST(HashNumber, DoubleForm) {
  // Each value is exactly representable as a double, and 2^63 stays below the 2^64 clamp, so each
  // must come back unchanged.
  for (double v : {0.0, 2147483648.0, 4294967296.0, 9007199254740992.0, 9223372036854775808.0}) {
    char f[13] = {0};
    dbl_to_ascii(f, v);
    double back = -1;
    EXPECT_EQ(ascii_to_dbl(&back, f), 0);
    EXPECT_EQ(back, v);
  }
}

}  // namespace
