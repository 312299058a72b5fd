// Encoders and reader of the ctar member header.
#include "archive/ctar.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

ctar_header writer_buf;  // shared by the three encoders
ctar_header reader_buf;  // the last header read
ctar_header eof_buf;     // the end-of-archive header

// WIDTH octal digits of VALUE and a zero byte, like "%0*o". A value too
// large for the width keeps its low digits rather than spilling into the
// next field.
void put_octal(char *field, int width, uint64_t value) {
  for (int i = width - 1; i >= 0; i--) {
    field[i] = (char)('0' + (value & 7));
    value >>= 3;
  }
  field[width] = '\0';
}

// Size and efsize share one encoding, chosen by the size alone.
void put_size(char *field, uint64_t value, bool octal) {
  if (octal)
    put_octal(field, CTAR_SIZE_LEN - 1, value);
  else
    to64split((uint32_t)value, (uint32_t)(value >> 32), field);
}

// Sum of the block with each byte taken as signed, the checksum field
// counted as spaces.
int32_t signed_sum(ctar_header *h) {
  memset(h->block + CTAR_CHKSUM_OFF, ' ', CTAR_CHKSUM_LEN);
  int32_t sum = 0;
  for (size_t i = 0; i < CTAR_BLOCK_SIZE; i++) sum += (signed char)h->block[i];
  return sum;
}

// Leading spaces, then octal digits up to the first other character,
// within LEN bytes. No digit at all reads as 0.
uint64_t get_octal(const char *field, size_t len) {
  size_t i = 0;
  while (i < len && field[i] == ' ') i++;
  uint64_t value = 0;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; i++) value = value << 3 | (uint64_t)(field[i] - '0');
  return value;
}

uint64_t get_size(const char *field) {
  uint32_t low, high;
  if (ascii_to_offset(&low, &high, field) == 0) return (uint64_t)high << 32 | low;
  // The octal form only ever carries sizes below 2^31.
  return (uint32_t)get_octal(field, CTAR_SIZE_LEN);
}

void put_name_piece(const std::string &name, size_t from, size_t off, size_t len) {
  if (name.size() <= from) return;
  memcpy(writer_buf.block + off, name.data() + from, std::min(len, name.size() - from));
}

}  // namespace

const ctar_header *create_file_header(const std::string &name, int64_t size, int mode,
                                      uint64_t mtime, char type) {
  if (name.size() > CTAR_NAME_MAX) {
    fprintf(stderr, "Filename %40s.... is too long\n", name.c_str());
    return nullptr;
  }
  if (size < 0) {
    fprintf(stderr, "Size %" PRId64 " of %s is negative\n", size, name.c_str());
    return nullptr;
  }
  char *b = writer_buf.block;
  memset(b, 0, CTAR_BLOCK_SIZE);
  put_name_piece(name, 0, CTAR_NAME1_OFF, CTAR_NAME1_LEN);
  put_name_piece(name, 100, CTAR_NAME2_OFF, CTAR_NAME2_LEN);
  put_name_piece(name, 170, CTAR_NAME3_OFF, CTAR_NAME3_LEN);
  put_name_piece(name, 268, CTAR_NAME4_OFF, CTAR_NAME4_LEN);
  put_name_piece(name, 338, CTAR_NAME5_OFF, CTAR_NAME5_LEN);

  b[CTAR_TYPE_OFF] = type;
  put_octal(b + CTAR_MODE_OFF, 7, (unsigned)mode);
  put_octal(b + CTAR_UID_OFF, 7, 0);
  put_octal(b + CTAR_GID_OFF, 7, 0);

  // Computed unsigned: the efsize of 2^63 - 1 is 2^63.
  uint64_t usize = (uint64_t)size;
  uint64_t efsize = usize + ((0 - usize) & (CTAR_BLOCK_SIZE - 1));
  bool octal = usize < CTAR_OCTAL_SIZE_LIMIT;
  put_size(b + CTAR_SIZE_OFF, usize, octal);
  put_size(b + CTAR_EFSIZE_OFF, efsize, octal);

  put_octal(b + CTAR_MTIME_OFF, 11, mtime);
  put_octal(b + CTAR_DEVMAJOR_OFF, 3, 0);
  put_octal(b + CTAR_DEVMINOR_OFF, 3, 0);
  put_octal(b + CTAR_ZERO277_OFF, 3, 0);
  put_octal(b + CTAR_ZERO281_OFF, 3, 0);
  put_octal(b + CTAR_ZERO285_OFF, 7, 0);
  put_octal(b + CTAR_ZERO293_OFF, 3, 0);

  put_octal(b + CTAR_CHKSUM_OFF, 7, (uint32_t)signed_sum(&writer_buf));
  return &writer_buf;
}

const ctar_header *create_vdisk_file_header(const std::string &name, int64_t size,
                                            int mode, uint64_t mtime) {
  return create_file_header(name, size, mode, mtime, CTAR_TYPE_VDISK);
}

const ctar_header *create_regular_file_header(const std::string &name, int64_t size,
                                              int mode, uint64_t mtime) {
  return create_file_header(name, size, mode, mtime, CTAR_TYPE_REGULAR);
}

const ctar_header *eof_file_header(void) {
  memset(eof_buf.block, 0, CTAR_BLOCK_SIZE);
  put_octal(eof_buf.block + CTAR_CHKSUM_OFF, 7, CTAR_EOF_CHECKSUM);
  return &eof_buf;
}

int read_file_header(FILE *in, std::string *name, uint64_t *size, uint32_t *mode,
                     uint64_t *mtime, uint32_t *pad) {
  name->clear();
  *size = 0;
  *mode = 0;
  *mtime = 0;

  char *b = reader_buf.block;
  if (fread(b, 1, CTAR_BLOCK_SIZE, in) != CTAR_BLOCK_SIZE || ferror(in)) return -1;

  uint32_t stored = (uint32_t)get_octal(b + CTAR_CHKSUM_OFF, CTAR_CHKSUM_LEN);
  uint32_t sum = (uint32_t)signed_sum(&reader_buf);
  if (b[0] == '\0' && b[1] == '\0' && sum == CTAR_EOF_CHECKSUM) {
    *pad = 0;
    return 0;
  }
  if (sum != stored) return -1;

  // Only piece 1 is read, and never past its 99th character, so the name
  // always fits a 100-byte buffer with its terminator.
  name->assign(b + CTAR_NAME1_OFF, strnlen(b + CTAR_NAME1_OFF, CTAR_NAME1_LEN - 1));
  uint64_t s = get_size(b + CTAR_SIZE_OFF);
  *size = s;
  *mode = (uint32_t)get_octal(b + CTAR_MODE_OFF, CTAR_MODE_LEN);
  *mtime = get_octal(b + CTAR_MTIME_OFF, CTAR_MTIME_LEN - 1);
  *pad = (uint32_t)(get_size(b + CTAR_EFSIZE_OFF) - s);
  return 1;
}
