// Byte layout of the two 512-byte headers of the archive stream: the ctar
// member header (ASCII numbers, tar-like) and the disk member header that
// opens the body of each disk member (binary, big-endian). Writers and
// readers share these so the two sides cannot drift apart.
#pragma once

#include <cstddef>

// ---- ctar member header ----------------------------------------------------
inline constexpr size_t CTAR_BLOCK_SIZE = 512;

// The name is cut into five pieces that live where a classic tar header
// keeps its name, prefix and unused areas, in this character order.
inline constexpr size_t CTAR_NAME1_OFF = 0, CTAR_NAME1_LEN = 100;    // chars 0-99
inline constexpr size_t CTAR_NAME2_OFF = 364, CTAR_NAME2_LEN = 70;   // chars 100-169
inline constexpr size_t CTAR_NAME3_OFF = 159, CTAR_NAME3_LEN = 98;   // chars 170-267
inline constexpr size_t CTAR_NAME4_OFF = 436, CTAR_NAME4_LEN = 70;   // chars 268-337
inline constexpr size_t CTAR_NAME5_OFF = 301, CTAR_NAME5_LEN = 62;   // chars 338-399
inline constexpr size_t CTAR_NAME_MAX =
    CTAR_NAME1_LEN + CTAR_NAME2_LEN + CTAR_NAME3_LEN + CTAR_NAME4_LEN + CTAR_NAME5_LEN;

inline constexpr size_t CTAR_MODE_OFF = 100, CTAR_MODE_LEN = 8;        // "%07o"
inline constexpr size_t CTAR_UID_OFF = 108, CTAR_UID_LEN = 8;          // "%07o" of 0
inline constexpr size_t CTAR_GID_OFF = 116, CTAR_GID_LEN = 8;          // "%07o" of 0
inline constexpr size_t CTAR_SIZE_OFF = 124, CTAR_SIZE_LEN = 12;       // octal or '#'
inline constexpr size_t CTAR_MTIME_OFF = 136, CTAR_MTIME_LEN = 12;     // "%011lo"
inline constexpr size_t CTAR_CHKSUM_OFF = 148, CTAR_CHKSUM_LEN = 8;    // "%07o"
inline constexpr size_t CTAR_TYPE_OFF = 156;                           // 'V' or 0
inline constexpr size_t CTAR_DEVMAJOR_OFF = 257, CTAR_DEVMAJOR_LEN = 4;  // "%03o" of 0
inline constexpr size_t CTAR_DEVMINOR_OFF = 261, CTAR_DEVMINOR_LEN = 4;  // "%03o" of 0
inline constexpr size_t CTAR_EFSIZE_OFF = 265, CTAR_EFSIZE_LEN = 12;   // octal or '#'
inline constexpr size_t CTAR_ZERO277_OFF = 277, CTAR_ZERO277_LEN = 4;  // "%03o" of 0
inline constexpr size_t CTAR_ZERO281_OFF = 281, CTAR_ZERO281_LEN = 4;  // "%03o" of 0
inline constexpr size_t CTAR_ZERO285_OFF = 285, CTAR_ZERO285_LEN = 8;  // "%07o" of 0
inline constexpr size_t CTAR_ZERO293_OFF = 293, CTAR_ZERO293_LEN = 4;  // "%03o" of 0

inline constexpr char CTAR_TYPE_VDISK = 'V';
inline constexpr char CTAR_TYPE_REGULAR = '\0';

// Sizes from here on take the '#' form: the octal field of a classic
// header ends at 2^33, and the format draws the line at 2^31.
inline constexpr unsigned long long CTAR_OCTAL_SIZE_LIMIT = 1ULL << 31;
// The checksum of the end-of-archive header: eight spaces and nothing else.
inline constexpr int CTAR_EOF_CHECKSUM = 8 * ' ';

struct ctar_header {
  char block[CTAR_BLOCK_SIZE];  // the header exactly as it goes into the stream
};
static_assert(sizeof(ctar_header) == 512, "a ctar header is one 512-byte block");
static_assert(CTAR_NAME_MAX == 400, "the five name pieces hold 400 characters");
static_assert(CTAR_NAME2_OFF + CTAR_NAME2_LEN == 434 &&
                  CTAR_NAME4_OFF + CTAR_NAME4_LEN == 506,
              "the last name pieces end before the trailing zero bytes");

// ---- disk member header ------------------------------------------------------
inline constexpr size_t VDISK_HDR_SIZE = 512;
inline constexpr size_t VDISK_VERSION_OFF = 0;            // u32
inline constexpr size_t VDISK_BLOCK_MAP_LENGTH_OFF = 4;   // u64
inline constexpr size_t VDISK_DISK_DATA_LENGTH_OFF = 12;  // u64
inline constexpr size_t VDISK_BLOCK_MAP_START_OFF = 20;   // u64
inline constexpr size_t VDISK_DISK_DATA_START_OFF = 28;   // u64
inline constexpr size_t VDISK_DISK_SIZE_OFF = 36;         // u64
inline constexpr size_t VDISK_RESERVED_OFF = 44;
inline constexpr size_t VDISK_RESERVED_LEN = 468;
inline constexpr unsigned VDISK_HDR_VERSION = 2;  // the only version ever written
// One block-map entry: start and length, both u64 big-endian.
inline constexpr size_t VDISK_BLOCK_MAP_ENTRY_SIZE = 16;

static_assert(VDISK_RESERVED_OFF + VDISK_RESERVED_LEN == VDISK_HDR_SIZE,
              "the disk header is one 512-byte block");
