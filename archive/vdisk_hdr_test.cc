/*
 * Checks the 512-byte vdisk archive header in three ways: the exact bytes that creating and
 * initialising it produce, how reading it from a stream returns the block unchanged, and how a
 * short or failing stream is refused with a logged error. Every multi-byte number is stored
 * big-endian, so the tests compare raw bytes and also convert fields back with ntohl and ntohll.
 */
#include "archive/vdisk_hdr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include "archive/damage.h"
#include "misc/misc.h"

namespace {

// Compares the whole header as raw bytes, so a stray byte anywhere in the 512 shows up in a
// failure.
std::string block_of(const vdisk_archive_header *h) { return bytes_of(h, VDISK_HDR_SIZE); }

TEST(VdiskHeader, EmptyHeaderIsVersionTwoThenZeros) {
  vdisk_header_ptr h = create_vdisk_header(0, 0, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(block_of(h.get()), std::string("\0\0\0\2", 4) + std::string(508, '\0'));
}

// The fields sit back to back after the 4-byte version, at offsets 4, 12, 20, 28 and 36, with no
// padding between them.
TEST(VdiskHeader, NumbersBigEndianAtTheirOffsets) {
  vdisk_header_ptr h = create_vdisk_header(32, 1ULL << 20, 10ULL << 30);
  // What the disk member writer does after creating it.
  h->disk_data_start = htonll(0x0102030405060708ULL);
  h->block_map_start = htonll(0);

  std::string want;
  want += std::string("\x00\x00\x00\x02", 4);                  // version
  want += std::string("\x00\x00\x00\x00\x00\x00\x00\x20", 8);  // block_map_length
  want += std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8);  // disk_data_length
  want += std::string(8, '\0');                                // block_map_start
  want += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // disk_data_start
  // 10ULL << 30 is 0x280000000, which is 00 00 00 02 80 00 00 00 in big-endian order.
  want += std::string("\x00\x00\x00\x02\x80\x00\x00\x00", 8);  // disk_size
  // The five 8-byte fields end at byte 44, and 512 − 44 leaves 468 zero bytes.
  want += std::string(468, '\0');
  EXPECT_EQ(block_of(h.get()), want);

  EXPECT_EQ(ntohl(h->version), 2u);
  EXPECT_EQ(ntohll(h->block_map_length), 32u);
  EXPECT_EQ(ntohll(h->disk_data_length), 1ULL << 20);
  EXPECT_EQ(ntohll(h->disk_size), 10ULL << 30);
}

TEST(VdiskHeader, InitClearsEverything) {
  vdisk_archive_header h;
  // The 0xa5 fill means any byte that init leaves untouched shows up as non-zero in the
  // comparison.
  memset(&h, 0xa5, sizeof h);
  EXPECT_EQ(init_vdisk_header(&h), 0);
  EXPECT_EQ(block_of(&h), std::string("\0\0\0\2", 4) + std::string(508, '\0'));
}

TEST(VdiskHeaderDeathTest, NullRecordStopsTheProgram) {
  // The message is a regular expression, so the parentheses and the asterisk of the assertion text
  // are escaped.
  EXPECT_DEATH(init_vdisk_header(nullptr),
               "init_vdisk_header: Assertion `hdr != \\(\\(void \\*\\)0\\)' failed");
}

TEST(VdiskHeader, ReadReturnsTheBytesAsTheyStand) {
  // Any version comes back unchanged: judging it is the restore's business.
  std::string block = std::string("\0\0\0\1", 4) + std::string(500, 'x') + std::string(8, '\7');
  file_ptr in = stream_of(block + "next");
  vdisk_header_ptr h = read_vdisk_header(in.get());
  ASSERT_TRUE(h);
  EXPECT_EQ(block_of(h.get()), block);
  EXPECT_EQ(ntohl(h->version), 1u);
  EXPECT_EQ(fgetc(in.get()), 'n') << "exactly 512 bytes consumed";
}

TEST(VdiskHeader, ShortStreamRefusedWithLogLine) {
  std::string good = block_of(create_vdisk_header(0, 512, 512).get());
  // Cuts of 1 and 511 bytes leave a partial block, and a cut of 512 leaves an empty stream; all
  // three must be refused.
  for (size_t cut : {1, 511, 512}) {
    file_ptr in = stream_of(shorten(good, cut));
    testing::internal::CaptureStderr();  // no log opened: lines go to standard error
    vdisk_header_ptr h = read_vdisk_header(in.get());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h) << cut << " bytes missing";
    EXPECT_NE(err.find("error: Couldn't read vdisk_archive_header from stream, errno: "),
              std::string::npos)
        << err;
  }
}

TEST(VdiskHeader, StreamErrorRefusedWithLogLine) {
  file_ptr backing = stream_of(std::string(512, 'z'));
  // The duplicated descriptor is opened read-only, so the write below fails on it while the data
  // stays readable.
  file_ptr in(fdopen(dup(fileno(backing.get())), "r"));
  ASSERT_TRUE(in);
  // A write on a read-only stream fails and sets the error indicator, which
  // the following full read leaves set.
  EXPECT_EQ(fputc('a', in.get()), EOF);
  ASSERT_TRUE(ferror(in.get()));
  testing::internal::CaptureStderr();
  vdisk_header_ptr h = read_vdisk_header(in.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(h);
  // Here the log names ferror rather than errno, which tells a stream error apart from a short
  // read.
  EXPECT_NE(err.find("error: Couldn't read vdisk_archive_header from stream, ferror occurred."),
            std::string::npos)
      << err;
}

}  // namespace
