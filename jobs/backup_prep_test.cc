/*
 * Each case writes through a temporary file or /dev/full and compares the exact bytes or return
 * code, or builds the script's argv from the option globals. Stream writers return 0 or 1 on
 * success and -1 on a failed write. The PrepArgv cases share process-wide globals, which the
 * fixture resets before each case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "misc/holders.h"
#include "archive/ctar.h"
#include "jobs/backup_job.h"
#include "jobs/cmdline.h"
#include "sim/testkit/sim_test_util.h"

namespace {

// A stream whose writes fail at once: unbuffered, onto a full device.
unique_file full_stream() {
  unique_file f(fopen("/dev/full", "w"));
  // Without _IONBF a small write would sit in the stdio buffer and fwrite would report success;
  // only the flush at close would meet the full device.
  if (f) setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

// Cuts a fixed-width header field at its first zero byte; a field with no zero byte is kept whole,
// since find then gives npos.
std::string field(const std::string &block, size_t off, size_t len) {
  std::string f = block.substr(off, len);
  return f.substr(0, f.find('\0'));
}

// The largest case needs 14 + 20 + 3 = 37 bytes, well inside the 128-byte buffer, and the stream
// must hold exactly the token: snprintf's terminating zero is never written.
TEST(SizeEstimate, TokenHasNoTerminatorAndFitsEveryValue) {
  struct Case {
    uint64_t mb;
    std::string token;
  } cases[] = {
      {0, "SIZE_ESTIMATE=0END"},
      {4096, "SIZE_ESTIMATE=4096END"},
      {UINT64_MAX, "SIZE_ESTIMATE=18446744073709551615END"},
  };
  for (const Case &c : cases) {
    unique_file f(tmpfile());
    ASSERT_EQ(send_size_estimate(c.mb, f.get()), 0);
    EXPECT_EQ(testkit::read_stream(f.get()), c.token);
  }
}

TEST(SizeEstimate, ShortWriteFails) {
  unique_file f = full_stream();
  ASSERT_TRUE(f);
  EXPECT_EQ(send_size_estimate(7, f.get()), -1);
}

TEST(MetadataMember, HeaderBodyAndPadLandOnBlockBoundaries) {
  // Pads follow (512 - length % 512) % 512: 1000 % 512 = 488 leaves 24, 1024 needs none, and 1
  // leaves 511; the outer % 512 is what makes 1024 give 0 instead of 512.
  struct Case {
    size_t length;
    size_t pad;
  } cases[] = {{1000, 24}, {1024, 0}, {1, 511}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    const std::string xml(c.length, 'x');
    unique_file f(tmpfile());
    ASSERT_EQ(output_metadata(xml, f.get()), 0);
    const std::string bytes = testkit::read_stream(f.get());
    ASSERT_EQ(bytes.size(), 512 + c.length + c.pad);
    const std::string header = bytes.substr(0, 512);
    EXPECT_EQ(field(header, CTAR_NAME1_OFF, CTAR_NAME1_LEN), "metadata.xml");
    EXPECT_EQ(field(header, CTAR_MODE_OFF, CTAR_MODE_LEN), "0000644");
    EXPECT_EQ(header[CTAR_TYPE_OFF], '\0');
    EXPECT_EQ(bytes.substr(512, c.length), xml);
    EXPECT_EQ(bytes.substr(512 + c.length), std::string(c.pad, '\0'));

    // Reading the same bytes back with read_file_header checks that the writer and the reader
    // agree on size, pad and mode.
    rewind(f.get());
    std::string name;
    uint64_t size = 0, mtime = 0;
    uint32_t mode = 0, pad = 0;
    ASSERT_EQ(read_file_header(f.get(), &name, &size, &mode, &mtime, &pad), 1);
    EXPECT_EQ(size, c.length);
    EXPECT_EQ(pad, c.pad);
    EXPECT_EQ(mode, 0644u);
  }
}

TEST(MetadataMember, FailedWriteIsReported) {
  unique_file f = full_stream();
  ASSERT_TRUE(f);
  EXPECT_EQ(output_metadata("<virtual_machine/>", f.get()), -1);
}

TEST(EndOfArchive, WritesTheEofHeaderAndReturnsOne) {
  unique_file f(tmpfile());
  ASSERT_EQ(finalize_tar(f.get()), 1);
  const std::string bytes = testkit::read_stream(f.get());
  ASSERT_EQ(bytes.size(), 512u);
  // The whole output is the EOF block itself, and unlike the other writers success here is 1, not
  // 0.
  EXPECT_EQ(bytes, std::string(eof_file_header()->block, 512));
  unique_file full = full_stream();
  ASSERT_TRUE(full);
  EXPECT_EQ(finalize_tar(full.get()), -1);
}

TEST(OutputFd, ReadsALeadingDecimalNumber) {
  // strtoll skips leading blanks and takes a sign, so "  7" and "+4" parse; text with no digits,
  // as in "-", leaves the end at the start and gives no value, while an absent text means 1.
  struct Case {
    std::optional<std::string> text;
    std::optional<long long> fd;
  } cases[] = {
      {std::nullopt, 1},   {"3", 3},   {"3abc", 3},          {"  7", 7},
      {"+4", 4},           {"-1", -1}, {"abc", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt},
      // Kept whole, so that the job refuses it instead of wrapping it to 1.
      {"4294967297", 4294967297LL}, {"99999999999999999999", LLONG_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(backup_output_fd(c.text), c.fd);
  }
}

// The option globals are process-wide: each case sets the ones it needs.
class PrepArgv : public ::testing::Test {
 protected:
  // The optional values start absent, so each one that the argv builder fills with the word
  // "empty" shows up as that word unless a case sets it.
  void SetUp() override {
    arg_server = "vc";
    arg_username = "admin";
    arg_uuid = "uuid-1";
    arg_exclude.reset();
    arg_appaware = "NO";
    arg_gosusername.reset();
    arg_template = "NO";
    arg_hw_hash.reset();
  }
  // The entries the script receives: up to the first null one.
  static std::vector<std::string> received(const std::vector<const char *> &argv) {
    std::vector<std::string> out;
    // Index 0 is the script path, not an argument, so it is skipped.
    for (size_t i = 1; i < argv.size() && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
    return out;
  }
};

// Nineteen is 9 words up to the exclude value, 2 for the change ids, 6 for appaware, gosusername
// and istemplate, and 2 for the hash.
TEST_F(PrepArgv, ChangeIdsAndHashGiveNineteenItems) {
  arg_hw_hash = "hash";
  const std::string path = "/x/osk-vsphere.pl";
  const std::optional<std::string> ids = "2000:AAA";  // argv borrows its texts
  std::vector<const char *> argv = backup_prep_argv(path, ids);
  EXPECT_EQ(std::string(argv[0]), path);
  EXPECT_EQ(received(argv),
            (std::vector<std::string>{"--server", "vc", "--username", "admin", "--backup",
                                      "--vmuuid", "uuid-1", "--exclude", "empty", "--change_ids",
                                      "2000:AAA", "--appaware", "NO", "--gosusername", "empty",
                                      "--istemplate", "NO", "--hardware_hash", "hash"}));
  EXPECT_EQ(argv.back(), nullptr);
}

TEST_F(PrepArgv, WithoutChangeIdsTheHashIsNotSent) {
  arg_hw_hash = "hash";
  arg_exclude = "2001";
  arg_gosusername = "guest";
  std::vector<const char *> argv = backup_prep_argv("p", std::nullopt);
  EXPECT_EQ(received(argv),
            (std::vector<std::string>{"--server", "vc", "--username", "admin", "--backup",
                                      "--vmuuid", "uuid-1", "--exclude", "2001", "--appaware",
                                      "NO", "--gosusername", "guest", "--istemplate", "NO"}));
  const std::optional<std::string> ids = "c";
  // The hash adds its two words to the 17 only while ids are given; once it is absent the count
  // falls back to 17.
  EXPECT_EQ(received(backup_prep_argv("p", ids)).size(), 17u + 2u);
  arg_hw_hash.reset();
  EXPECT_EQ(received(backup_prep_argv("p", ids)).size(), 17u);
}

TEST_F(PrepArgv, AnAbsentValueEndsTheList) {
  // An absent uuid becomes a null entry, so the script's argument list ends right after --vmuuid.
  arg_uuid.reset();
  std::vector<const char *> argv = backup_prep_argv("p", std::nullopt);
  EXPECT_EQ(received(argv),
            (std::vector<std::string>{"--server", "vc", "--username", "admin", "--backup",
                                      "--vmuuid"}));
}

}  // namespace
