/*
 * Checks that htonll puts the most significant byte first and ntohll undoes it, and that strlcpy
 * cuts to size - 1, terminates, and returns strlen(src).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "misc/misc.h"

namespace {

TEST(ByteOrder, SixtyFourBitBigEndian) {
  uint64_t be = htonll(0x0102030405060708ULL);
  unsigned char bytes[8];
  memcpy(bytes, &be, 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(bytes[i], i + 1);
  EXPECT_EQ(ntohll(be), 0x0102030405060708ULL);
  EXPECT_EQ(ntohll(htonll(UINT64_MAX - 5)), UINT64_MAX - 5);
}

TEST(Strlcpy, CutsAndAlwaysTerminates) {
  struct {
    const char *src;
    size_t size;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
      {"hello", 1, ""},       {"", 4, ""},
  };
  for (const auto &c : cases) {
    char dst[16];
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(strlcpy(dst, c.src, c.size), strlen(c.src));
    EXPECT_EQ(std::string(dst), c.want) << c.src << " into " << c.size;
    // A 'Z' left at index size shows nothing was written there; "hello" into 5 gives "hell" with
    // its NUL at index 4.
    EXPECT_EQ(dst[c.size], 'Z') << "wrote past the size";
  }
  char untouched = 'Z';
  // Size 0 writes nothing, yet the full source length, 3, is still returned.
  EXPECT_EQ(strlcpy(&untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched, 'Z');
}

}  // namespace
