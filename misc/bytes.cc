// Byte order of the archive's binary fields and bounded string copy.
#include <endian.h>

#include <cstring>

#include "misc/misc.h"

uint64_t htonll(uint64_t host) { return htobe64(host); }

uint64_t ntohll(uint64_t big_endian) { return be64toh(big_endian); }

size_t strlcpy(char *dst, const char *src, size_t size) {
  size_t len = strlen(src);
  if (size != 0) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}
