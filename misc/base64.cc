// Decoding of base64 text (the passwords of the command line): the
// standard alphabet with '=' padding to a multiple of four characters.
// Line breaks are passed over, since encoders wrap long values (at 76
// columns, say); anything else, other white space included, is refused.
#include <cstring>
#include <string>

#include "misc/misc.h"

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int base64_decode(const char *src, char *dst, size_t len) {
  if (src == nullptr || dst == nullptr) return -1;
  std::string text;
  for (const char *p = src; *p != '\0'; ++p) {
    if (*p != '\n' && *p != '\r') text += *p;
  }
  src = text.c_str();
  size_t n = text.size();
  if (n % 4 != 0) return -1;
  size_t pads = 0;
  if (n >= 1 && src[n - 1] == '=') pads++;
  if (n >= 2 && src[n - 2] == '=') pads++;
  size_t out_len = n / 4 * 3 - pads;
  if (out_len + 1 > len) return -1;  // the terminator must fit too

  size_t out = 0;
  for (size_t i = 0; i < n; i += 4) {
    bool last = i + 4 == n;
    int v[4];
    for (int k = 0; k < 4; k++) {
      char c = src[i + k];
      if (c == '=' && last && (size_t)k >= 4 - pads) {
        v[k] = 0;
        continue;
      }
      v[k] = sextet(c);
      if (v[k] < 0) return -1;
    }
    unsigned bits = (unsigned)v[0] << 18 | (unsigned)v[1] << 12 | (unsigned)v[2] << 6 | (unsigned)v[3];
    char bytes[3] = {(char)(bits >> 16), (char)(bits >> 8), (char)bits};
    size_t take = last ? 3 - pads : 3;
    memcpy(dst + out, bytes, take);
    out += take;
  }
  dst[out] = '\0';
  return 0;
}
