// The 512-byte header that opens the body of every disk member: how long
// the block map and the disk data are, where they start, how large the
// disk is. Kept in memory exactly as in the stream, so every number is
// big-endian: convert with htonll/ntohll (and ntohl for version).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "archive/format.h"

struct vdisk_archive_header {
  uint32_t version;           // format version, 2 in every header written
  uint64_t block_map_length;  // bytes of block map after the header, 0 for a whole disk
  uint64_t disk_data_length;  // bytes of disk data in the member
  uint64_t block_map_start;   // block map offset from the end of this header
  uint64_t disk_data_start;   // disk data offset from the end of this header
  uint64_t disk_size;         // size of the whole virtual disk in bytes
  unsigned char reserved[VDISK_RESERVED_LEN];  // zero
} __attribute__((packed));

static_assert(sizeof(vdisk_archive_header) == VDISK_HDR_SIZE);
static_assert(offsetof(vdisk_archive_header, version) == VDISK_VERSION_OFF);
static_assert(offsetof(vdisk_archive_header, block_map_length) == VDISK_BLOCK_MAP_LENGTH_OFF);
static_assert(offsetof(vdisk_archive_header, disk_data_length) == VDISK_DISK_DATA_LENGTH_OFF);
static_assert(offsetof(vdisk_archive_header, block_map_start) == VDISK_BLOCK_MAP_START_OFF);
static_assert(offsetof(vdisk_archive_header, disk_data_start) == VDISK_DISK_DATA_START_OFF);
static_assert(offsetof(vdisk_archive_header, disk_size) == VDISK_DISK_SIZE_OFF);
static_assert(offsetof(vdisk_archive_header, reserved) == VDISK_RESERVED_OFF);

struct vdisk_header_free {
  void operator()(vdisk_archive_header *hdr) const { free(hdr); }
};
// The records below come from the heap and belong to the caller.
using vdisk_header_ptr = std::unique_ptr<vdisk_archive_header, vdisk_header_free>;

// Zeroes all 512 bytes and sets version 2. Always 0; a null record stops
// the program with an assertion failure (also in release builds).
int init_vdisk_header(vdisk_archive_header *hdr);
// A new header with the three values stored big-endian; block_map_start and
// disk_data_start stay 0 for the caller to fill.
vdisk_header_ptr create_vdisk_header(uint64_t block_map_length, uint64_t disk_data_length,
                                     uint64_t disk_size);
// The next 512 bytes of IN as a header, whatever they hold; null, after an
// error line in the log, when fewer than 512 bytes could be read or the
// stream reports an error.
vdisk_header_ptr read_vdisk_header(FILE *in);
