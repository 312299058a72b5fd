// The ctar member header of the archive stream: three encoders that build
// a header in one shared buffer, the end-of-archive header, the reader, and
// the '#' number form that carries sizes of 2 GiB and more.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/format.h"

// Builds a member header in the writer's buffer and returns it; the next
// call of any of the three encoders overwrites it, so write it out first.
// Null, with a message on standard error, for a name of more than 400
// characters or a negative size (the buffer keeps its previous header).
const ctar_header *create_file_header(const std::string &name, int64_t size, int mode,
                                      uint64_t mtime, char type);
// Disk member: type 'V'.
const ctar_header *create_vdisk_file_header(const std::string &name, int64_t size,
                                            int mode, uint64_t mtime);
// Regular member ("metadata.xml"): type zero byte.
const ctar_header *create_regular_file_header(const std::string &name, int64_t size,
                                              int mode, uint64_t mtime);
// The end-of-archive header, rebuilt in its own buffer on every call.
const ctar_header *eof_file_header(void);

// Reads the next 512-byte header from IN.
//   1  a member header: name (piece 1 only, at most 99 characters), size,
//      mode, mtime and pad (efsize - size, the zero bytes after the body);
//   0  the end-of-archive header (pad 0);
//  -1  short read, stream error or bad checksum (name empty, numbers 0,
//      pad untouched).
// Logs nothing: the caller reports.
int read_file_header(FILE *in, std::string *name, uint64_t *size, uint32_t *mode,
                     uint64_t *mtime, uint32_t *pad);

// ---- the '#' number form -------------------------------------------------------
// '#' and the value's base-64 digits, least significant first: 6 digits when
// HIGH is 0 (the rest of the 12-byte field stays as it was, zero in a fresh
// header), else 11 digits filling all 12 bytes with no terminator.
void to64split(uint32_t low, uint32_t high, char *field);
// The same for a double, split into its 32-bit halves.
void dbl_to_ascii(char *field, double value);
// Decodes a 12-byte '#' field. -1 (outputs untouched) when it does not
// begin with '#', else 0.
int ascii_to_offset(uint32_t *low, uint32_t *high, const char *field);
int ascii_to_dbl(double *value, const char *field);
