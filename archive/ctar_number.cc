// The '#' number form of the ctar header: base-64 digits, least
// significant first, for values that the 11-digit octal field cannot
// promise to hold.
#include <cstring>

#include "archive/ctar.h"

namespace {

const char kDigits[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kShortDigits = 6;   // enough for every value below 2^32 (36 bits)
constexpr int kLongDigits = 11;   // 66 bits: the whole 64-bit value

int digit_value(char c) {
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= '0' && c <= '9') return c - '0' + 2;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 12;
  if (c >= 'a' && c <= 'z') return c - 'a' + 38;
  return -1;
}

}  // namespace

void to64split(uint32_t low, uint32_t high, char *field) {
  uint64_t value = (uint64_t)high << 32 | low;
  int digits = high == 0 ? kShortDigits : kLongDigits;
  field[0] = '#';
  for (int k = 0; k < digits; k++) {
    field[1 + k] = kDigits[value & 63];
    value >>= 6;
  }
}

void dbl_to_ascii(char *field, double value) {
  // Casting a double outside the 64-bit range is undefined; such a value
  // is no size anyway, so it is pinned to the nearest end.
  uint64_t v;
  if (!(value > 0))
    v = 0;
  else if (value >= 18446744073709551616.0)
    v = UINT64_MAX;
  else
    v = (uint64_t)value;
  to64split((uint32_t)v, (uint32_t)(v >> 32), field);
}

int ascii_to_offset(uint32_t *low, uint32_t *high, const char *field) {
  if (field[0] != '#') return -1;
  uint64_t value = 0;
  for (int k = 0; k < kLongDigits; k++) {
    int d = digit_value(field[1 + k]);
    if (d < 0) break;
    value |= (uint64_t)d << (6 * k);  // bits above 63 of the 11th digit drop off
  }
  *low = (uint32_t)value;
  *high = (uint32_t)(value >> 32);
  return 0;
}

int ascii_to_dbl(double *value, const char *field) {
  uint32_t low, high;
  if (ascii_to_offset(&low, &high, field) != 0) return -1;
  *value = (double)((uint64_t)high << 32 | low);
  return 0;
}
