/*
 * Checks base64_decode on valid input with line breaks anywhere, on refused forms, and on a
 * two-line wrapped value. It also checks that a too-small len fails before any byte of dst is
 * written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "misc/misc.h"

namespace {

// Decodes with the buffer the command line gives: strlen + 1, zero-filled.
int decode(const std::string &src, std::string *out) {
  // strlen + 1 always suffices: four characters decode to at most three bytes.
  std::string dst(src.size() + 1, '\0');
  int rc = base64_decode(src.c_str(), &dst[0], dst.size());
  out->assign(dst.c_str());
  return rc;
}

TEST(Base64, Decodes) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"c2BjkkV7WMCdx8S0u2RzBA==", "secret password!"},
      {"+/+/", "\xfb\xff\xbf"},
      // Line breaks of wrapping encoders, wherever they fall.
      {"Zm9v\n", "foo"},
      {"Zm9v\r\n", "foo"},
      {"Zm\n9vYg\n==\n", "foob"},
      {"\n", ""},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(decode(c.in, &out), 0) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Base64, RefusesAnythingElse) {
  for (const char *bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "=Zg=", "Zg==Zg==", "Zm=v",
                          " Zm9v", "Zm9v\t", "Zg=\n=x", "Zm 9v", "Zm9-", "Zm9_", "Zm9v!"}) {
    std::string out;
    // Among these: lengths that are not a multiple of four, '=' out of place, white space other
    // than line breaks, and characters outside the standard alphabet. For example, "Zg=\n=x"
    // becomes "Zg==x", five characters.
    EXPECT_EQ(decode(bad, &out), -1) << "'" << bad << "'";
  }
}

// What `base64` prints for a long value: lines of 76 characters.
TEST(Base64, DecodesAWrappedLongValue) {
  const char *wrapped =
      "Y29ycmVjdCBob3JzZSBiYXR0ZXJ5IHN0YXBsZSwgd2l0aCBhIHBhc3NwaHJhc2UgbG9uZyBlbm91\n"
      "Z2ggdGhhdCBiYXNlNjQgd3JhcHMgaXQgdHdpY2U=\n";
  std::string out;
  EXPECT_EQ(decode(wrapped, &out), 0);
  EXPECT_EQ(out, "correct horse battery staple, with a passphrase long enough that base64 wraps it "
                 "twice");
}

TEST(Base64, NeverWritesPastTheGivenLength) {
  char dst[4];
  memset(dst, 'Q', sizeof dst);
  // The decoded length plus terminator, 4, exceeds 3, so the check fails before any copy and dst
  // keeps its fill.
  EXPECT_EQ(base64_decode("Zm9v", dst, 3), -1);  // "foo" and its terminator need 4
  EXPECT_EQ(std::string(dst, 4), "QQQQ");
  EXPECT_EQ(base64_decode("Zm9v", dst, 4), 0);
  EXPECT_EQ(std::string(dst, 4), std::string("foo\0", 4));
}

}  // namespace
