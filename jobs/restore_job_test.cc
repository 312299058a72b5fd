// keldrake's two restore runs as real processes against the simulated
// server, with streams built here: the data lands byte for byte, and every
// damaged stream ends with its text in the document and exit status 1.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/restore_test_util.h"

namespace {

using namespace restore_testing;

// Two disks with different UUIDs: key 2000 of 16 MiB and key 2001 of 8 MiB. The tests compare each
// restored disk file against data of exactly these sizes, so a member that overran or fell short
// of its disk would show up in the byte comparison.
const std::vector<Disk> kDisks = {{2000, "6000C291-0000-1111-2222-333344445555", 16 * MiB},
                                  {2001, "6000C292-0000-1111-2222-333344445555", 8 * MiB}};

// Each test gets its own simulated server, temporary directory, job id and the map path for that
// id. The map path comes from kdk_restore_map_path, so it lies outside the temporary directory,
// and TearDown has to remove it by hand.
class RestoreRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = testkit::make_sim();
    // An empty root from make_sim stops the test here, before any run is started against it.
    ASSERT_FALSE(sim_.root.empty());
    dir_ = testkit::make_temp_dir("restore");
    jobid_ = test_jobid();
    map_ = kdk_restore_map_path(jobid_);
  }
  // Removes only a regular file or link at the map path. A test that puts a directory there
  // removes it itself with rmdir.
  void TearDown() override { unlink(map_.c_str()); }

  // The configuration run for a VM named NAME with DISKS; true on success.
  bool configure(const std::string &name, const std::vector<Disk> &disks) {
    std::string config = config_xml("src", disks);
    testkit::RunResult r = run_restore(sim_, jobid_, config_run_args(name), nullptr, &config);
    // The result document arrives on standard error, so it is parsed from r.err. Both checks are
    // EXPECTs so that the failure text shows, while the bool lets the caller's ASSERT_TRUE stop
    // the test.
    Doc d = parse_doc(r.err);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(d.status, "success") << r.err;
    return r.exit_status == 0 && d.status == "success";
  }

  // A data run of the fixture's job, or of JOBID when one is given.
  testkit::RunResult data_run(const std::string &stream, const std::string &jobid = "") {
    // Every stream gets its own numbered file, stream-0, stream-1 and so on, so a later run never
    // rewrites the file of an earlier one. An empty jobid can stand for the fixture's job because
    // kdk_valid_jobid rejects the empty string.
    std::string path = dir_ + "/stream-" + std::to_string(streams_++);
    testkit::write_file(path, stream);
    return run_restore(sim_, jobid.empty() ? jobid_ : jobid, {"--restoredata"}, &path);
  }

  std::string disk_of(const std::string &vm, int key) {
    // Looks up the VM by name on the simulated server, then asks for the file that backs the disk
    // with KEY. The tests read that file to see what the data run wrote.
    std::string uuid = testkit::sim_admin(sim_, "find-vm", {"--name", vm});
    return testkit::sim_admin(sim_, "disk-file", {"--vm", uuid, "--disk", std::to_string(key)});
  }

  int vm_count() { return testkit::vm_count(sim_); }

  // The first member of every data stream. It is built from kDisks, so its UUIDs match those in
  // the map that configure(..., kDisks) leaves.
  std::string metadata() { return regular_member("metadata.xml", config_xml("src", kDisks)); }

  testkit::SimServer sim_;
  std::string dir_, jobid_, map_;
  int streams_ = 0;
};

TEST_F(RestoreRunTest, ConfigurationThenDataWritesEveryDisk) {
  ASSERT_TRUE(configure("copy", kDisks));
  struct stat st;
  ASSERT_EQ(lstat(map_.c_str(), &st), 0) << "the configuration run leaves the map";
  // No group or other bits may be set on the map. The data run's reader refuses a map that group
  // or others can write.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  std::string whole = testkit::pattern_bytes(16 * MiB, 1);
  std::string area = testkit::pattern_bytes(3 * MiB + 512, 2);
  // Disk 2000 gets a whole-disk member of all 16 MiB. Disk 2001 gets an area member of 3 MiB + 512
  // bytes at offset 4 MiB of its 8 MiB.
  testkit::RunResult r = data_run(metadata() + wholedisk_member(2000, whole) +
                                  area_member(2001, 4 * MiB, area, 8 * MiB) + eof_header());
  Doc d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(d.status, "success");
  EXPECT_EQ(d.error, "");

  EXPECT_TRUE(bytes_equal(testkit::read_file(disk_of("copy", 2000)), whole));
  // The area lands at 4 MiB and the rest of the 8 MiB stays zero. Bytes 4 MiB up to 7 MiB + 512
  // hold the area, and everything else must be untouched.
  std::string want = std::string(8 * MiB, '\0').replace(4 * MiB, area.size(), area);
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk_of("copy", 2001)), want));
  EXPECT_EQ(lstat(map_.c_str(), &st), 0) << "the data run leaves the map in place";
  testkit::expect_no_vddk_misuse(sim_);
}

// Disks that all carry one UUID pair up with every map disk of that UUID;
// the table keeps one entry per disk key, and each disk still receives its
// own member.
TEST_F(RestoreRunTest, DisksSharingOneUuidEachGetTheirOwnData) {
  // The UUID mixes an upper-case C with a lower-case f. kdk_compare_maps lowercases both sides
  // before it matches them.
  const std::string uuid = "6000C29f-0000-1111-2222-333344445555";
  const std::vector<Disk> disks = {{2000, uuid, MiB}, {2001, uuid, MiB}, {2002, uuid, MiB}};
  ASSERT_TRUE(configure("same", disks));
  std::string stream = regular_member("metadata.xml", config_xml("src", disks));
  std::vector<std::string> data;
  for (const Disk &d : disks) {
    // Each pattern is seeded by its disk key, so a disk that received another disk's member would
    // fail its comparison below.
    data.push_back(testkit::pattern_bytes(MiB, static_cast<unsigned>(d.key)));
    stream += wholedisk_member(d.key, data.back());
  }
  testkit::RunResult r = data_run(stream + eof_header());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(parse_doc(r.err).status, "success") << r.err;
  for (size_t i = 0; i < disks.size(); ++i) {
    EXPECT_TRUE(bytes_equal(testkit::read_file(disk_of("same", disks[i].key)), data[i])) << i;
  }
  std::string log = testkit::read_file(sim_.install + "/logs/keldrake_restore.log");
  // Three archive disks each match all three map disks of the shared UUID, which makes nine pairs.
  // The table must still hold only three entries, one per archive key.
  EXPECT_NE(log.find("dump_trans_table: 3 entries"), std::string::npos);
}

TEST_F(RestoreRunTest, DamagedStreamsFailWithTheirText) {
  ASSERT_TRUE(configure("copy", kDisks));
  const std::string wrap_head = "Error restoring data: ";
  const std::string wrap_tail = "\nPlease see the keldrake_restore log for more details.";
  std::string disk = testkit::pattern_bytes(16 * MiB, 3);
  std::string good_disk = wholedisk_member(2000, disk);
  // The metadata plus a disk member cut 4096 bytes before its end, with no end-of-archive header
  // after it.
  std::string truncated = metadata() + good_disk.substr(0, good_disk.size() - 4096);
  std::string bad_sum = metadata() + good_disk + eof_header();
  // metadata().size() is where the disk member starts, so byte 60 lies inside that member's
  // 512-byte header while the metadata member stays intact.
  bad_sum[metadata().size() + 60] ^= 0x01;  // inside the disk member's header
  std::string bad_first_sum = metadata() + eof_header();
  // Byte 3 lies in the metadata member's header, so the very first header read already fails.
  bad_first_sum[3] ^= 0x01;
  std::string huge_meta = regular_member("metadata.xml", "x");
  {
    // The header declares 2^40 bytes, but only five bytes follow it. The expected error names
    // 1099511627776 against the 67108864 limit, so the run must refuse by the declared size rather
    // than by reading the body.
    const ctar_header *h = create_regular_file_header("metadata.xml", int64_t(1) << 40, 0644, 1);
    huge_meta = std::string(h->block, 512) + "<vm/>";
  }
  // A job id that passes kdk_valid_jobid but has no map, because no configuration run was made for
  // it.
  const std::string no_map_job = jobid_ + "-unconfigured";
  const std::string no_map = kdk_restore_map_path(no_map_job);
  struct Case {
    const char *what;
    std::string stream;
    std::string error;
    std::string jobid = "";  // another job than the configured one
  };
  std::vector<Case> cases = {
      {"truncated inside a disk", truncated, wrap_head + wrap_tail},
      {"bad checksum of a disk member", bad_sum, wrap_head + wrap_tail},
      {"bad checksum of the first member", bad_first_sum, "Unable to read CTAR header, aborting."},
      {"empty stream", "", "Unable to read CTAR header, aborting."},
      {"first member not metadata.xml",
       regular_member("metadata.xmlx", config_xml("src", kDisks)) + eof_header(),
       "First file in archive was not metadata.xml: archive is invalid."},
      {"stream that starts with its end", eof_header(),
       "First file in archive was not metadata.xml: archive is invalid."},
      {"unknown disk key", metadata() + wholedisk_member(2099, testkit::pattern_bytes(4096, 4)) + eof_header(),
       wrap_head + wrap_tail},
      {"vdisk version 3", metadata() + wholedisk_member(2000, testkit::pattern_bytes(4096, 5), 3) + eof_header(),
       wrap_head +
           "vdisk archive version 3 detected, this is not supported by this version of the "
           "software." +
           wrap_tail},
      {"metadata.xml of a terabyte", huge_meta,
       "metadata.xml is 1099511627776 bytes long, more than the 67108864 bytes allowed."},
      {"metadata that is not XML", regular_member("metadata.xml", "<<<") + eof_header(),
       "Couldn't parse metadata XML"},
      {"a job id whose configuration run never ran", metadata() + good_disk + eof_header(),
       "Cannot open restore map " + no_map +
           ": No such file or directory. The configuration run (--newname) of this job id "
           "writes it.",
       no_map_job},
  };
  // Every damaged stream must end the run by exit 1, not by a signal, and must still print a
  // document that parses. Truncation, bad disk checksums and unknown keys carry an empty middle
  // between the wrapper's head and tail.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testkit::RunResult r = data_run(c.stream, c.jobid);
    Doc d = parse_doc(r.err);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_TRUE(d.parsed) << r.err;
    EXPECT_EQ(d.status, "failure");
    EXPECT_EQ(d.error, c.error);
  }
  // Only the truncated disk reached the VM, and only its first part.
  std::string got = testkit::read_file(disk_of("copy", 2000));
  EXPECT_TRUE(bytes_equal(got.substr(0, 8 * MiB), disk.substr(0, 8 * MiB)));
}

// A map that cannot be read is told apart from one that was read and does
// not fit: the document and the log say which, with the path.
TEST_F(RestoreRunTest, DataRunSaysWhyItsMapCannotBeUsed) {
  struct Case {
    const char *what;
    std::function<void()> place;  // puts (or not) something at the map's path
    std::string error;
  };
  // Shared by the two cases where the map opens and passes the file checks but yields no disk ids.
  // The text names the map and comes from the comparison, not from the file reader.
  const std::string no_match =
      "Could not match the archive's disks with the restore map " + map_ + ".";
  const Case cases[] = {
      {"no map", [] {},
       "Cannot open restore map " + map_ +
           ": No such file or directory. The configuration run (--newname) of this job id "
           "writes it."},
      {"a directory", [&] { ASSERT_EQ(mkdir(map_.c_str(), 0700), 0); },
       "Restore map " + map_ +
           " is not a regular file of this user that only it can write; refusing it."},
      {"a file that is not XML",
       [&] {
         testkit::write_file(map_, "<keldrake><restore_map>");
         // The file is set to 0600 so that it passes the owner and mode checks and fails only on
         // its content.
         ASSERT_EQ(chmod(map_.c_str(), 0600), 0);
       },
       no_match},
      {"a map without disk_ids",
       [&] {
         testkit::write_file(map_, "<keldrake><restore_map/></keldrake>");
         ASSERT_EQ(chmod(map_.c_str(), 0600), 0);
       },
       no_match},
  };
  const std::string log_path = sim_.install + "/logs/keldrake_restore.log";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.place();
    struct stat st;
    // The log's size before this run. The search below starts at that offset, so a line written by
    // an earlier case cannot satisfy a later one.
    size_t log_before = stat(log_path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    testkit::RunResult r = data_run(metadata() + eof_header());
    Doc d = parse_doc(r.err);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(d.status, "failure");
    EXPECT_EQ(d.error, c.error);
    EXPECT_NE(testkit::read_file(log_path).find(c.error, log_before), std::string::npos);
    // Both calls are made because the case left either a file or a directory there; the call that
    // does not fit simply fails.
    unlink(map_.c_str());
    rmdir(map_.c_str());
  }
}

// A map reached through a symlink, or one that also stands under a second
// name (another job's map path, say), is refused before any disk is written.
TEST_F(RestoreRunTest, DataRunRefusesAMapThatIsNotItsOwn) {
  struct Case {
    const char *what;
    // A symlink makes the open fail, because it uses O_NOFOLLOW and so gets ELOOP. A hard link
    // passes the open but fails the st_nlink check.
    bool symlinked;  // else hard-linked
    const char *error_head, *error_tail;  // around the map's path
  };
  const Case cases[] = {
      {"behind a symlink", true, "Cannot open restore map ",
       ": Too many levels of symbolic links."},
      {"with a second hard link", false, "Restore map ",
       " is not a regular file of this user that only it can write; refusing it."}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh VM is made per case under its own name, so the zero check on disk 2000 is not
    // affected by the other case.
    ASSERT_TRUE(configure(std::string("copy-") + (c.symlinked ? "s" : "h"), kDisks));
    // The symlink's target sits in the temporary directory. The hard link's second name sits
    // beside the map, the way another job's map path would.
    std::string other = c.symlinked ? dir_ + "/real-map" : map_ + "-other-job";
    if (c.symlinked) {
      ASSERT_EQ(rename(map_.c_str(), other.c_str()), 0);
      ASSERT_EQ(symlink(other.c_str(), map_.c_str()), 0);
    } else {
      ASSERT_EQ(link(map_.c_str(), other.c_str()), 0);
    }
    testkit::RunResult r = data_run(metadata() +
                                    wholedisk_member(2000, testkit::pattern_bytes(4096, 6)) +
                                    eof_header());
    // The second name is removed right after the run, so it does not stay around whatever the
    // checks below find.
    unlink(other.c_str());
    EXPECT_EQ(r.exit_status, 1);
    Doc d = parse_doc(r.err);
    EXPECT_EQ(d.status, "failure");
    EXPECT_EQ(d.error, c.error_head + map_ + c.error_tail);
    // Disk 2000 is still 16 MiB of zeros, so the map was refused before any disk data was written.
    EXPECT_TRUE(bytes_equal(
        testkit::read_file(disk_of(std::string("copy-") + (c.symlinked ? "s" : "h"), 2000)),
        std::string(16 * MiB, '\0')));
    unlink(map_.c_str());
  }
}

TEST_F(RestoreRunTest, InvalidJobIdsTouchNothing) {
  std::string config = config_xml("src", kDisks);
  // Ids that leave the map directory, the empty id, an id one character over the 128 limit, and
  // "..". kdk_valid_jobid rejects each of them.
  const std::vector<std::string> ids = {"../../etc/x", "", "a/b", std::string(129, 'j'), ".."};
  for (const std::string &id : ids) {
    SCOPED_TRACE(id);
    testkit::RunResult c = run_restore(sim_, id, config_run_args("never"), nullptr, &config);
    EXPECT_EQ(c.exit_status, 1);
    Doc d = parse_doc(c.err);
    EXPECT_EQ(d.status, "failure");
    EXPECT_EQ(d.error, "Invalid job id.");
    std::string stream = metadata() + eof_header();
    std::string path = dir_ + "/s";
    testkit::write_file(path, stream);
    // The data run gets the same id and must refuse it before it reads the stream.
    testkit::RunResult r = run_restore(sim_, id, {"--restoredata"}, &path);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(parse_doc(r.err).error, "Invalid job id.");
  }
  // No VM exists, so no configuration run got as far as the script.
  EXPECT_EQ(vm_count(), 0);
}

TEST_F(RestoreRunTest, ConfigurationRunNeedsMetadataAndAstemplate) {
  std::string config = config_xml("src", kDisks);
  struct Case {
    std::vector<std::string> args;
    const char *option;
  };
  // Each case leaves out one of the two options that restore_configuration checks before it
  // removes the map or reads standard input.
  const Case cases[] = {{{"--newname", "n1", "--astemplate", "NO"}, "--metadata"},
                        {{"--newname", "n2", "--metadata", "m"}, "--astemplate"}};
  for (const Case &c : cases) {
    testkit::RunResult r = run_restore(sim_, jobid_, c.args, nullptr, &config);
    Doc d = parse_doc(r.err);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(d.status, "failure");
    EXPECT_NE(d.error.find(c.option), std::string::npos) << d.error;
  }
  EXPECT_EQ(vm_count(), 0) << "the script must not have been called";
}

TEST_F(RestoreRunTest, FailedConfigurationRunLeavesNoEarlierMap) {
  ASSERT_TRUE(configure("first", kDisks));
  ASSERT_EQ(access(map_.c_str(), F_OK), 0);
  // The fault makes the script exit 1, so ov_create_vm fails after the earlier map has already
  // been unlinked.
  testkit::sim_admin(sim_, "fault", {"script.restore.exit=1"});
  std::string config = config_xml("src", kDisks);
  testkit::RunResult r = run_restore(sim_, jobid_, config_run_args("second"), nullptr, &config);
  // A failed create still ends with exit 0. restore_configuration returns 0 and leaves the failure
  // in the document.
  EXPECT_EQ(r.exit_status, 0);
  Doc d = parse_doc(r.err);
  EXPECT_EQ(d.status, "failure");
  EXPECT_EQ(d.error.rfind("Failed to create", 0), 0u) << d.error;
  EXPECT_NE(access(map_.c_str(), F_OK), 0) << "the earlier map must be gone";
}

TEST_F(RestoreRunTest, ConfigurationInputBounds) {
  std::string empty;
  // Empty standard input makes kdk_read_xml_stdin return -1, and restore_configuration then clears
  // print. The result is exit 1 and nothing on standard error.
  testkit::RunResult r = run_restore(sim_, jobid_, config_run_args("e"), nullptr, &empty);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "") << "an unreadable configuration prints no document";

  // Larger than 64 KiB is read whole (its disk sits at the end); larger than
  // 64 MiB is refused.
  std::string config = config_xml("src", kDisks);
  // 100000 bytes of notes are put in front of <hardware>, which pushes the disks past the first 64
  // KiB of input.
  config.insert(config.find("<hardware>"), "<notes>" + std::string(100000, 'x') + "</notes>");
  testkit::RunResult ok = run_restore(sim_, jobid_, config_run_args("big2"), nullptr, &config);
  EXPECT_EQ(parse_doc(ok.err).status, "success") << ok.err;

  std::string path = dir_ + "/huge";
  // One byte over 64 MiB is refused while it is read, again with no document.
  testkit::write_file(path, std::string(64 * MiB + 1, ' '));
  testkit::RunResult huge = run_restore(sim_, jobid_, config_run_args("h"), &path);
  EXPECT_EQ(huge.exit_status, 1);
  EXPECT_EQ(huge.err, "");
}

// --newname chooses the configuration run even beside --restoredata, and a
// restore as a template always ends with the conversion warning.
TEST_F(RestoreRunTest, TemplateRunWarnsAndNewnameChoosesTheConfigurationRun) {
  std::string config = config_xml("src", kDisks);
  // go_restore tests arg_newname before arg_restoredata, so this run is a configuration run.
  testkit::RunResult r = run_restore(
      sim_, jobid_,
      {"--restoredata", "--newname", "tmpl", "--metadata", "m", "--astemplate", "YESPLEASE"},
      nullptr, &config);
  Doc d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(d.status, "warning");
  EXPECT_EQ(d.warning.rfind("Failed to convert VM", 0), 0u) << d.warning;
  EXPECT_EQ(access(map_.c_str(), F_OK), 0);
  EXPECT_EQ(vm_count(), 1);
}

// What the script says when it fails reaches the document, and nothing
// else reaches standard error in front of it.
TEST_F(RestoreRunTest, FailedCreateCallsReachTheDocument) {
  std::string config = config_xml("src", kDisks);
  // A copy of the server with the wrong password. The script's own error text, taken through
  // parse_ov_create_response with want_error 1, follows "Failed to create VM: ".
  testkit::SimServer wrong = sim_;
  wrong.password = "not-the-password";
  testkit::RunResult r = run_restore(wrong, jobid_, config_run_args("w"), nullptr, &config);
  Doc d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(d.status, "failure") << r.err;
  EXPECT_EQ(d.error,
            "Failed to create VM: Cannot complete login due to an incorrect user name or "
            "password.");

  // When the answer cannot be parsed, only the fallback "Failed to create vm." remains, with its
  // lower-case vm.
  testkit::sim_admin(sim_, "fault", {"script.restore.output=garbage", "script.restore.exit=1"});
  r = run_restore(sim_, jobid_, config_run_args("g"), nullptr, &config);
  d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 0);
  // Standard error must begin with the document itself.
  EXPECT_EQ(r.err.rfind("<?xml", 0), 0u) << r.err;
  EXPECT_EQ(d.status, "failure") << r.err;
  EXPECT_EQ(d.error, "Failed to create vm.");
  EXPECT_NE(access(map_.c_str(), F_OK), 0);
}

// libxml2 prints some complaints (an encoding whose converter refuses the
// bytes) on standard error by itself; they belong in the log, never in
// front of the document that the caller parses there.
TEST_F(RestoreRunTest, LibxmlMessagesGoToTheLogNotBeforeTheDocument) {
  // Declares an encoding and then carries bytes that its converter rejects, so libxml2 complains
  // while parsing.
  const std::string misencoded =
      "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<virtual_machine>\xff\xfe\x80"
      "</virtual_machine>\n";
  const std::string log = sim_.install + "/logs/keldrake_restore.log";

  testkit::sim_admin(sim_, "fault", {"script.restore.output=misencoded", "script.restore.exit=1"});
  std::string config = config_xml("src", kDisks);
  testkit::RunResult create = run_restore(sim_, jobid_, config_run_args("enc"), nullptr, &config);
  // The faults are cleared so that the data run below meets only the damaged metadata.xml. Its XML
  // is parsed before any map is read.
  testkit::sim_admin(sim_, "fault", {"--clear"});
  testkit::RunResult data =
      data_run(regular_member("metadata.xml", misencoded) + eof_header());

  struct Case {
    const char *what;
    // References to the two results declared above, which outlive the loop.
    const testkit::RunResult &run;
    const char *error;
  };
  const Case cases[] = {{"create answer", create, "Failed to create vm."},
                        {"metadata.xml of the archive", data, "Couldn't parse metadata XML"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run.err.rfind("<?xml", 0), 0u) << c.run.err;
    EXPECT_EQ(c.run.err.find("encoding error"), std::string::npos) << c.run.err;
    Doc d = parse_doc(c.run.err);
    EXPECT_EQ(d.status, "failure") << c.run.err;
    EXPECT_EQ(d.error, c.error);
  }
  // libxml2's complaint reaches the log with the "libxml2: " prefix instead of standard error.
  EXPECT_NE(testkit::read_file(log).find("libxml2: "), std::string::npos);
}

TEST_F(RestoreRunTest, FailedConnectOrMissingEndFailsTheDataRun) {
  ASSERT_TRUE(configure("copy", kDisks));
  const std::string wrapped =
      "Error restoring data: \nPlease see the keldrake_restore log for more details.";
  std::string stream = metadata() + wholedisk_member(2000, testkit::pattern_bytes(4096, 7)) + eof_header();
  testkit::SimServer wrong = sim_;
  wrong.password = "not-the-password";
  std::string path = dir_ + "/connect";
  testkit::write_file(path, stream);
  // A data run against the wrong password fails with the wrapper and an empty detail, and disk
  // 2000 stays all zeros.
  testkit::RunResult r = run_restore(wrong, jobid_, {"--restoredata"}, &path);
  Doc d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(d.status, "failure") << r.err;
  EXPECT_EQ(d.error, wrapped);
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk_of("copy", 2000)), std::string(16 * MiB, '\0')));

  // A stream that stops after a whole member, without its end-of-archive
  // header, is cut short: the disk is written but the run fails.
  std::string a = testkit::pattern_bytes(4096, 8);
  r = data_run(metadata() + wholedisk_member(2001, a));
  d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(d.status, "failure") << r.err;
  EXPECT_EQ(d.error, wrapped);
  // Only the first 4096 bytes of disk 2001 are checked, which is the length of the member that was
  // sent.
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk_of("copy", 2001)).substr(0, 4096), a));
}

// The caller pipes the stream in; the data run widens that pipe so that
// writer and reader wake each other less often, and every byte lands.
TEST_F(RestoreRunTest, DataRunFromAPipeWidensItAndWritesEveryByte) {
  ASSERT_TRUE(configure("copy", kDisks));
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing so that neither open below blocks.
  int holder = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  testkit::RunSpec spec;
  spec.argv = {sim_.install + "/keldrake", "--restore", "--restoredata",
               "--server", sim_.server, "--username", sim_.user,
               "--password", base64(sim_.password), "--datastore", "datastore1",
               "--hostname", "esx-1", "--jobid", jobid_};
  spec.stdin_file = fifo;
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  int wr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  // The holder is closed once the writer is open, so wr is the only write end left and closing it
  // gives the reader end-of-file.
  close(holder);
  ASSERT_GE(wr, 0);
  const std::string whole = testkit::pattern_bytes(16 * MiB, 11);
  const std::string stream = metadata() + wholedisk_member(2000, whole) + eof_header();
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < stream.size()) {
    ssize_t n = write(wr, stream.data() + done, stream.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // All written means the run has begun to read, after the widening.
  EXPECT_EQ(fcntl(wr, F_GETPIPE_SZ), 1 << 20);
  close(wr);
  testkit::RunResult r = testkit::wait_program(bg, 120);
  EXPECT_EQ(done, stream.size());
  Doc d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(d.status, "success") << r.err;
  EXPECT_TRUE(bytes_equal(testkit::read_file(disk_of("copy", 2000)), whole));
}

TEST_F(RestoreRunTest, RestoreWithNeitherRunPrintsFailureAndExitsZero) {
  // With neither --newname nor --restoredata, go_restore runs no branch and prints the result as
  // it was created. The expected document is a failure with an empty error, and the exit is 0.
  testkit::RunResult r = run_restore(sim_, jobid_, {}, nullptr);
  Doc d = parse_doc(r.err);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(d.status, "failure");
  EXPECT_EQ(d.error, "");
}

// A caller whose encoder wraps long values (at 76 columns, as `base64`
// does) hands the password over in several lines; it must still log in.
TEST(RestoreLogin, WrappedPasswordLogsIn) {
  const std::string password(100, 'p');
  testkit::SimServer sim = testkit::make_sim({"--password", password});
  ASSERT_FALSE(sim.root.empty());
  // 100 bytes encode to 136 base64 characters. Cut at 76 they make two lines, of 76 and 60, each
  // ending in a newline.
  std::string encoded = base64(password), wrapped;
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\n";
  // Makes sure the wrapped form really has a line break inside it.
  ASSERT_GT(encoded.size(), 76u);
  std::string jobid = test_jobid();
  std::string config = config_xml("src", kDisks);
  testkit::RunSpec spec;
  spec.argv = {sim.install + "/keldrake", "--restore", "--server", sim.server, "--username",
               sim.user, "--password", wrapped, "--datastore", "datastore1", "--hostname",
               "esx-1", "--jobid", jobid};
  for (const std::string &a : config_run_args("wrapped")) spec.argv.push_back(a);
  spec.stdin_text = config;
  testkit::RunResult r = testkit::run_program(spec);
  // This test has no fixture and so no TearDown, so it removes its map itself.
  unlink(kdk_restore_map_path(jobid).c_str());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(parse_doc(r.err).status, "success") << r.err;
}

}  // namespace
