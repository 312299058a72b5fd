/*
 * Tests the ctar member header codec end to end. Headers built by the encoders are compared byte
 * for byte, field by field, against hand-written octal and '#' forms, then read back through
 * read_file_header from a temporary file. Checksums are checked against reference_checksum, which
 * is computed apart from the codec. Damaged or short input must come back as -1 with the outputs
 * reset.
 */
#include "archive/ctar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "archive/damage.h"

namespace {

std::string block_of(const ctar_header *h) { return bytes_of(h->block, CTAR_BLOCK_SIZE); }

std::string field(const std::string &block, size_t off, size_t len) {
  return block.substr(off, len);
}

std::string with_nul(const std::string &s) { return std::string(s) + std::string(1, '\0'); }

struct read_result {
  int rc;
  std::string name;
  uint64_t size, mtime;
  uint32_t mode, pad;
};

read_result read_one(FILE *in) {
  // Every output starts as junk so each test can see which ones read_file_header resets; pad 12345
  // marks the one it leaves alone on error.
  read_result r{99, "junk", 7, 7, 7, 12345};
  r.rc = read_file_header(in, &r.name, &r.size, &r.mode, &r.mtime, &r.pad);
  return r;
}

read_result read_bytes(const std::string &bytes) {
  file_ptr in = stream_of(bytes);
  return read_one(in.get());
}

TEST(CtarHeader, EveryFieldAtItsOffsetAndNothingElse) {
  const uint64_t mtime = 1700000000;
  std::string b = block_of(create_regular_file_header("metadata.xml", 1234, 0644, mtime));

  struct expected_field {
    size_t off;
    std::string bytes;
  };
  char chk[8];
  // The checksum is recomputed from the block with the reference sum rather than hard-coded, so
  // this checks its placement and format.
  snprintf(chk, sizeof chk, "%07o", reference_checksum(b));
  const std::vector<expected_field> fields = {
      {0, with_nul("metadata.xml")},
      {100, with_nul("0000644")},
      {108, with_nul("0000000")},
      {116, with_nul("0000000")},
      {124, with_nul("00000002322")},  // 1234
      {136, with_nul("14524770400")},
      {148, with_nul(chk)},
      {156, std::string(1, '\0')},  // regular member
      {257, with_nul("000")},
      {261, with_nul("000")},
      {265, with_nul("00000003000")},  // efsize 1536
      {277, with_nul("000")},
      {281, with_nul("000")},
      {285, with_nul("0000000")},
      {293, with_nul("000")},
  };
  // Each expected field is zeroed in a copy, so any nonzero byte left over lies outside every
  // listed field. The 12-character name leaves pieces 2-5 empty, so they must be zero too.
  std::string rest = b;
  for (const auto &f : fields) {
    EXPECT_EQ(field(b, f.off, f.bytes.size()), f.bytes) << "field at " << f.off;
    rest.replace(f.off, f.bytes.size(), std::string(f.bytes.size(), '\0'));
  }
  EXPECT_EQ(rest, std::string(512, '\0')) << "stray bytes outside the fields";
}

TEST(CtarHeader, DiskMemberCarriesTypeV) {
  std::string b = block_of(create_vdisk_file_header("disk-2000", 512, 0644, 0));
  EXPECT_EQ(b[156], 'V');
  char chk[9];
  snprintf(chk, sizeof chk, "%07o", reference_checksum(b));
  EXPECT_EQ(field(b, 148, 8), with_nul(chk));
}

// Bytes above 0x7f count negative; an unsigned sum would differ.
TEST(CtarHeader, ChecksumSumsSignedBytes) {
  // 0xe9 and 0xff count as -23 and -1; taken unsigned they would add 512 more, so a checksum from
  // an unsigned sum would differ and the read back would fail.
  std::string b = block_of(create_regular_file_header("\xe9\xff", 0, 0644, 0));
  int sum = reference_checksum(b);
  char chk[9];
  snprintf(chk, sizeof chk, "%07o", sum);
  EXPECT_EQ(field(b, 148, 8), with_nul(chk));
  read_result r = read_bytes(b);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.name, "\xe9\xff");
}

TEST(CtarHeader, NameIsSplitOverFivePieces) {
  struct piece {
    size_t from, off, len;
  };
  const piece pieces[] = {{0, 0, 100}, {100, 364, 70}, {170, 159, 98}, {268, 436, 70}, {338, 301, 62}};
  // Lengths sit on both sides of each piece border (100, 170, 268, 338) and at the 400-character
  // maximum.
  for (size_t n : {1, 99, 100, 101, 169, 170, 171, 267, 268, 337, 338, 399, 400}) {
    std::string name;
    // Letters cycle from A to Z, so a slice taken from the wrong place shows as a mismatch.
    for (size_t i = 0; i < n; i++) name += (char)('A' + i % 26);
    std::string b = block_of(create_regular_file_header(name, 0, 0644, 0));
    for (const piece &p : pieces) {
      std::string want = p.from < n ? name.substr(p.from, p.len) : "";
      want.resize(p.len, '\0');  // a piece the name does not fill ends in zero bytes
      EXPECT_EQ(field(b, p.off, p.len), want) << "name length " << n << ", piece at " << p.off;
    }
  }
}

TEST(CtarHeader, OverlongNameRefusedAndBufferKept) {
  const ctar_header *prev = create_regular_file_header("kept", 1, 0644, 0);
  // prev points into the writer's buffer, so comparing its bytes after the refused call shows that
  // the buffer was left as it was.
  std::string before = block_of(prev);
  testing::internal::CaptureStderr();
  const ctar_header *h = create_regular_file_header(std::string(401, 'x'), 1, 0644, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h, nullptr);
  // %40s sets only a minimum width, so all 401 characters appear in the message.
  EXPECT_EQ(err, "Filename " + std::string(401, 'x') + ".... is too long\n");
  EXPECT_EQ(block_of(prev), before) << "the writer's buffer keeps the last good header";
}

TEST(CtarHeader, NegativeSizeRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(create_vdisk_file_header("disk-1", -1, 0644, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

struct size_case {
  uint64_t size;
  // Each literal spells out its zero bytes to exactly 12; the implicit terminator is not compared.
  const char *size_field;    // 12 bytes as written
  const char *efsize_field;
  uint32_t pad;
};

void PrintTo(const size_case &c, std::ostream *os) { *os << "size " << c.size; }

class CtarSizes : public testing::TestWithParam<size_case> {};

// Both forms at their borders, written byte for byte and read back exactly.
// 2^63 - 1 is the largest size a header takes (the size is signed); its
// efsize, 2^63, needs the top bit of the 11th digit.
TEST_P(CtarSizes, WrittenAndReadBack) {
  const size_case &c = GetParam();
  std::string b = block_of(create_vdisk_file_header("disk-7", (int64_t)c.size, 0644, 42));
  EXPECT_EQ(field(b, 124, 12), std::string(c.size_field, 12));
  EXPECT_EQ(field(b, 265, 12), std::string(c.efsize_field, 12));
  read_result r = read_bytes(b);
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.size, c.size);
  EXPECT_EQ(r.pad, c.pad);
  EXPECT_EQ(r.mode, 0644u);
  EXPECT_EQ(r.mtime, 42u);
  EXPECT_EQ(r.name, "disk-7");
}

// 513 rounds up to efsize 1024, pad 511. (1 << 31) - 1 stays octal and so does its efsize 2^31,
// because the size alone picks the form. (1 << 32) - 1 has HIGH 0 and takes six digits, but its
// efsize 2^32 fills all 11, so one header mixes both lengths. (1 << 32) + 1 rounds up to 2^32 +
// 512, whose first digit, 8, is '6'.
INSTANTIATE_TEST_SUITE_P(
    Borders, CtarSizes,
    testing::Values(size_case{0, "00000000000\0", "00000000000\0", 0},
                    size_case{513, "00000001001\0", "00000002000\0", 511},
                    size_case{(1ULL << 31) - 1, "17777777777\0", "20000000000\0", 1},
                    size_case{1ULL << 31, "#.....0\0\0\0\0\0", "#.....0\0\0\0\0\0", 0},
                    size_case{(1ULL << 31) + 512, "#.6...0\0\0\0\0\0", "#.6...0\0\0\0\0\0", 0},
                    size_case{(1ULL << 32) - 1, "#zzzzz1\0\0\0\0\0", "#.....2.....", 1},
                    size_case{1ULL << 32, "#.....2.....", "#.....2.....", 0},
                    size_case{(1ULL << 32) + 1, "#/....2.....", "#.6...2.....", 511},
                    size_case{(1ULL << 63) - 1, "#zzzzzzzzzz5", "#..........6", 1}));

TEST(CtarReader, EndOfArchive) {
  std::string eof = block_of(eof_file_header());
  std::string want(512, '\0');
  // Eight spaces sum to 256, which is octal 400.
  want.replace(148, 8, with_nul("0000400"));
  EXPECT_EQ(eof, want);

  // An all-zero block also reads as the end. Its first two bytes are zero, and its sum with the
  // checksum field taken as spaces is 256, whatever it stores there.
  for (const std::string &b : {eof, std::string(512, '\0')}) {
    read_result r = read_bytes(b);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.pad, 0u);
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.size, 0u);
  }
}

TEST(CtarReader, EmptyNameWithGoodChecksumIsAMember) {
  // An empty name makes the first two bytes zero, but the other fields push the sum past 256, so
  // this is a member, with pad 512 - 10 = 502.
  read_result r = read_bytes(block_of(create_regular_file_header("", 10, 0644, 0)));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.size, 10u);
  EXPECT_EQ(r.pad, 502u);
}

TEST(CtarReader, DamageRefused) {
  std::string good = block_of(create_regular_file_header("metadata.xml", 700, 0644, 99));
  std::string eof = block_of(eof_file_header());
  std::string bad_digit = good;
  // Byte 150 is the third checksum digit; swapping 1 and 2 changes the stored value, while the sum
  // still counts the field as spaces.
  bad_digit[150] = bad_digit[150] == '1' ? '2' : '1';
  struct damage {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"name byte", flip_byte(good, 3)},
      {"size digit", flip_byte(good, 130)},
      {"last byte", flip_byte(good, 511)},
      {"checksum digit", bad_digit},
      {"end-of-archive header with a stray byte", flip_byte(eof, 300)},
      {"one byte short", shorten(good, 1)},
      {"half a header", shorten(good, 256)},
      {"nothing at all", ""},
  };
  // The flipped end-of-archive byte turns 0 into 0xff, so the sum is 255: not the end, and no
  // match for the stored 256. Short inputs fail the 512-byte fread.
  for (const damage &d : cases) {
    read_result r = read_bytes(d.bytes);
    EXPECT_EQ(r.rc, -1) << d.what;
    EXPECT_EQ(r.name, "") << d.what;
    EXPECT_EQ(r.size, 0u) << d.what;
    EXPECT_EQ(r.mode, 0u) << d.what;
    EXPECT_EQ(r.mtime, 0u) << d.what;
    EXPECT_EQ(r.pad, 12345u) << d.what << ": pad is left alone on error";
  }
}

// A stream whose error indicator is set yields no header, even when all
// 512 bytes could be read.
TEST(CtarReader, StreamErrorRefused) {
  file_ptr backing = stream_of(block_of(create_regular_file_header("metadata.xml", 1, 0644, 0)));
  // A second read-only stream on a duplicated descriptor, so its error indicator can be set while
  // all 512 bytes stay readable.
  file_ptr in(fdopen(dup(fileno(backing.get())), "r"));
  ASSERT_TRUE(in);
  EXPECT_EQ(fputc('a', in.get()), EOF);  // writing a read-only stream sets the indicator
  ASSERT_TRUE(ferror(in.get()));
  read_result r = read_one(in.get());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.pad, 12345u);
}

// Headers made by hand, checksum fixed: each number field is read by its
// own rule, whatever the other fields hold.
TEST(CtarReader, EachNumberFieldReadByItsOwnRule) {
  struct hand_made {
    const char *what;
    size_t off;
    std::string bytes;
    uint64_t size, mtime;
    uint32_t mode, pad;
  } cases[] = {
      {"efsize in the '#' form after an octal size", 265, std::string("#.E....\0\0\0\0\0", 12),
       512, 0, 0644, 512},
      {"octal efsize after a '#' size", 124, std::string("#.6....\0\0\0\0\0", 12), 512, 0,
       0644, 512},
      {"octal size beyond 32 bits", 124, std::string("77777777777\0", 12), 0xffffffffu, 0, 0644,
       1025},
      {"mtime of twelve digits", 136, "000000000017", 512, 1, 0644, 512},
      {"mode of eight digits", 100, "00006440", 512, 0, 06440, 512},
  };
  // '#.E....' is 16 * 64 = 1024, and '#.6....' is 8 * 64 = 512. Eleven octal sevens exceed 32
  // bits, and the reader keeps the low 32, 0xffffffff, so pad wraps to (1024 - 0xffffffff) mod
  // 2^32 = 1025. Mtime is read from 11 bytes, which drops the twelfth digit and leaves 1. Mode is
  // read from all 8 bytes.
  for (const hand_made &c : cases) {
    std::string b = block_of(create_regular_file_header("hand", 512, 0644, 0));
    // With efsize fixed at 1024, pad is 1024 minus whatever size the case leaves.
    b.replace(265, 12, with_nul("00000002000"));  // efsize 1024
    b.replace(c.off, c.bytes.size(), c.bytes);
    char chk[9];
    snprintf(chk, sizeof chk, "%07o", reference_checksum(b));
    b.replace(148, 8, std::string(chk, 8));
    read_result r = read_bytes(b);
    ASSERT_EQ(r.rc, 1) << c.what;
    EXPECT_EQ(r.size, c.size) << c.what;
    EXPECT_EQ(r.mtime, c.mtime) << c.what;
    EXPECT_EQ(r.mode, c.mode) << c.what;
    EXPECT_EQ(r.pad, c.pad) << c.what;
  }
}

TEST(CtarReader, NameNeverLongerThan99) {
  std::string name(100, 'n');
  read_result r = read_bytes(block_of(create_regular_file_header(name, 0, 0644, 0)));
  EXPECT_EQ(r.rc, 1);
  // Piece 1 holds 100 bytes, but the reader stops at 99.
  EXPECT_EQ(r.name, std::string(99, 'n'));
}

TEST(CtarReader, ReadsAStreamHeaderAfterHeader) {
  std::string stream = block_of(create_regular_file_header("metadata.xml", 3, 0644, 5));
  stream += std::string("abc") + std::string(509, '\0');
  stream += block_of(create_vdisk_file_header("disk-2001", 1024, 0644, 6));
  stream += std::string(1024, 'd');
  stream += block_of(eof_file_header());
  file_ptr in = stream_of(stream);

  read_result r = read_one(in.get());
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.name, "metadata.xml");
  // Skipping size + pad lands on the next header: 3 + 509 for the first member, then 1024 + 0 for
  // the disk.
  ASSERT_EQ(fseek(in.get(), (long)(r.size + r.pad), SEEK_CUR), 0);
  r = read_one(in.get());
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.name, "disk-2001");
  EXPECT_EQ(r.pad, 0u);
  ASSERT_EQ(fseek(in.get(), (long)(r.size + r.pad), SEEK_CUR), 0);
  EXPECT_EQ(read_one(in.get()).rc, 0);
  EXPECT_EQ(read_one(in.get()).rc, -1);  // nothing after the end
}

}  // namespace
