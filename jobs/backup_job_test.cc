// keldrake --backup as its caller runs it: a real child process against a
// simulated server, its stream read back with the archive code and
// compared byte for byte with the disks. Every backup waits 30 seconds
// before it writes, so each case runs as few backups as it can.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sim/testkit/sim_test_util.h"
#include "transfer/backup_stream_test_util.h"
#include "transfer/sim_session_test_util.h"

namespace backup_testing {
namespace {

constexpr uint64_t MiB = 1048576;

std::string base64(const std::string &in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The children of backup_result in the document on standard error; empty
// when there is no document.
std::map<std::string, std::string> backup_result(const std::string &err) {
  std::map<std::string, std::string> out;
  size_t at = err.find("<?xml");
  if (at == std::string::npos) return out;
  const std::string text = err.substr(at);
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "", nullptr, 0);
  if (doc == nullptr) return out;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr r = root ? root->children : nullptr; r; r = r->next) {
    if (r->type != XML_ELEMENT_NODE) continue;
    for (xmlNodePtr c = r->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      xmlChar *v = xmlNodeGetContent(c);
      out[reinterpret_cast<const char *>(c->name)] = reinterpret_cast<const char *>(v);
      xmlFree(v);
    }
  }
  xmlFreeDoc(doc);
  return out;
}

class BackupRun : public ::testing::Test {
 protected:
  void make_vm(const std::vector<std::string> &extra) {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    std::vector<std::string> args = {"--name", "vm1"};
    args.insert(args.end(), extra.begin(), extra.end());
    uuid_ = testkit::sim_admin(sim_, "create-vm", args);
    ASSERT_FALSE(uuid_.empty());
  }
  void write(uint64_t key, uint64_t offset, uint64_t length, int seed) {
    testkit::sim_admin(sim_, "write",
                       {"--vm", uuid_, "--disk", std::to_string(key), "--offset",
                        std::to_string(offset), "--length", std::to_string(length), "--seed",
                        std::to_string(seed)});
  }
  std::string disk(uint64_t key) {
    return testkit::read_file(
        testkit::sim_admin(sim_, "disk-file", {"--vm", uuid_, "--disk", std::to_string(key)}));
  }
  std::vector<std::string> argv(const std::vector<std::string> &extra) {
    std::vector<std::string> a = {sim_.install + "/keldrake", "--backup",
                                  "--server", sim_.server,
                                  "--username", sim_.user,
                                  "--password", base64(sim_.password),
                                  "--UUID", uuid_,
                                  "--appaware", "NO"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // One backup with its stream in a file of its own, to adjust or run.
  testkit::RunSpec backup_spec(const std::vector<std::string> &extra, const std::string &tag) {
    testkit::RunSpec spec;
    spec.argv = argv(extra);
    out_path_ = testkit::make_temp_dir(tag) + "/stream";
    spec.stdout_file = out_path_;
    return spec;
  }
  testkit::RunResult backup(const std::vector<std::string> &extra, const std::string &tag) {
    return testkit::run_program(backup_spec(extra, tag));
  }
  backup_stream stream() { return parse_backup_file(out_path_, true); }
  std::string snapshots() { return testkit::sim_admin(sim_, "snapshots", {"--vm", uuid_}); }
  // The simulated server keeps a record of change ids only for snapshots
  // removed with "SUCCESS"; the record's file appears with the first one.
  bool removed_with_success() {
    return access((sim_.root + "/vms/" + only_vm_moref(sim_.root) + "/committed").c_str(),
                  F_OK) == 0;
  }

  // For a preparation that the runner gave up on while the script ran on.
  void expect_abandoned_preparation_cleaned_up(const testkit::RunResult &r, const char *error);

  testkit::SimServer sim_;
  std::string uuid_, out_path_;
};

TEST_F(BackupRun, TrackedVmGivesChangedBlockMembersOverItsData) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "8", "--disk", "4"}));
  write(2000, 1 * MiB, 65536, 1);
  write(2000, 5 * MiB + 4096, 200000, 2);
  testkit::RunResult r = backup({"--istemplate", "NO"}, "full");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "success") << r.err;
  EXPECT_NE(doc["change_id"].find("2000:"), std::string::npos);
  EXPECT_FALSE(doc["hardware_hash"].empty());
  EXPECT_EQ(doc["change_tracking_enabled"], "1");
  EXPECT_EQ(doc.count("error_message"), 0u);

  backup_stream s = stream();
  EXPECT_TRUE(s.ended) << s.problem;
  EXPECT_EQ(s.token.rfind("SIZE_ESTIMATE=", 0), 0u);
  EXPECT_EQ(s.metadata.rfind("<?xml", 0), 0u);
  EXPECT_NE(s.metadata.find("virtual_machine"), std::string::npos);
  ASSERT_EQ(s.disks.size(), 2u);
  const std::string d0 = disk(2000);
  EXPECT_EQ(s.disks[0].name, "disk-2000");
  EXPECT_TRUE(holds_areas(s.disks[0], d0));
  // The areas cover both writes and no more than their 64 KiB blocks.
  uint64_t covered = 0;
  for (const auto &[start, length] : s.disks[0].areas) covered += length;
  EXPECT_GE(covered, 65536u + 200000u);
  EXPECT_LE(covered, 65536u + 4 * 65536u);
  EXPECT_EQ(s.disks[1].name, "disk-2001");
  EXPECT_TRUE(s.disks[1].areas.empty());
  EXPECT_EQ(s.disks[1].size, 512u);
  EXPECT_EQ(snapshots(), "");
  EXPECT_TRUE(removed_with_success());
  testkit::expect_no_vddk_misuse(sim_);
}

TEST_F(BackupRun, UntrackedVmGivesWholeDisksOnTheGivenDescriptor) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "3", "--disk", "2", "--no-cbt"}));
  write(2000, 0, 3 * MiB, 3);
  write(2001, MiB, 4096, 4);
  // The stream goes to descriptor 3, which a shell opens for keldrake.
  out_path_ = testkit::make_temp_dir("fd") + "/stream";
  std::string cmd = "exec";
  for (const std::string &a : argv({"--istemplate", "NO", "--fd", "3"})) cmd += " '" + a + "'";
  cmd += " 3>'" + out_path_ + "'";
  testkit::RunSpec spec;
  spec.argv = {"/bin/sh", "-c", cmd};
  testkit::RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(backup_result(r.err)["status"], "success") << r.err;
  backup_stream s = stream();
  EXPECT_TRUE(s.ended) << s.problem;
  ASSERT_EQ(s.disks.size(), 2u);
  EXPECT_TRUE(holds_whole_disk(s.disks[0], disk(2000)));
  EXPECT_TRUE(holds_whole_disk(s.disks[1], disk(2001)));
  testkit::expect_no_vddk_misuse(sim_);
}

TEST_F(BackupRun, IncrementalBackupCopiesOnlyWhatChangedSince) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "8", "--disk", "4"}));
  write(2000, 1 * MiB, 65536, 1);
  testkit::RunResult first = backup({"--istemplate", "NO"}, "first");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  auto doc = backup_result(first.err);
  ASSERT_FALSE(doc["change_id"].empty());

  write(2000, 3 * MiB, 65536, 5);
  write(2001, 2 * MiB, 512, 6);
  testkit::RunResult r = backup({"--istemplate", "NO", "--changeids", doc["change_id"],
                                 "--hardware_hash", doc["hardware_hash"]},
                                "second");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(backup_result(r.err)["status"], "success") << r.err;
  backup_stream s = stream();
  EXPECT_TRUE(s.ended) << s.problem;
  ASSERT_EQ(s.disks.size(), 2u);
  using areas = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(s.disks[0].areas, (areas{{3 * MiB, 65536}}));
  EXPECT_EQ(s.disks[1].areas, (areas{{2 * MiB, 65536}}));
  EXPECT_TRUE(holds_areas(s.disks[0], disk(2000)));
  EXPECT_TRUE(holds_areas(s.disks[1], disk(2001)));
}

TEST_F(BackupRun, TemplateIsReadWithoutSnapshot) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2", "--no-cbt", "--template"}));
  write(2000, 4096, 8192, 7);
  testkit::RunResult r = backup({"--istemplate", "YES"}, "template");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(backup_result(r.err)["status"], "success") << r.err;
  backup_stream s = stream();
  EXPECT_TRUE(s.ended) << s.problem;
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_TRUE(holds_whole_disk(s.disks[0], disk(2000)));
}

TEST_F(BackupRun, LostConnectionMidDiskReconnectsOverNbd) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "6", "--no-cbt"}));
  write(2000, 0, 6 * MiB, 8);
  testkit::sim_admin(sim_, "fault", {"vddk.read.code=16000", "vddk.read.after=5"});
  testkit::RunResult r = backup({"--istemplate", "NO"}, "lost");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "success") << r.err;
  EXPECT_NE(doc["info_message"].find(
                "Transport method to [datastore1] vm1/vm1.vmdk was changed from hotadd to nbd."),
            std::string::npos)
      << r.err;
  backup_stream s = stream();
  EXPECT_TRUE(s.ended) << s.problem;
  ASSERT_EQ(s.disks.size(), 1u);
  EXPECT_TRUE(holds_whole_disk(s.disks[0], disk(2000)));
  testkit::expect_no_vddk_misuse(sim_);
}

TEST_F(BackupRun, FailedOpenEndsTheStreamAndDropsTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2", "--disk", "2"}));
  testkit::sim_admin(sim_, "fault", {"vddk.open.code=16064"});
  testkit::RunResult r = backup({"--istemplate", "NO"}, "open");
  EXPECT_EQ(r.exit_status, 1) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "failure") << r.err;
  EXPECT_EQ(doc["error_message"].rfind("VixDiskLib_Open failed for disk [datastore1] vm1/vm1.vmdk: ",
                                       0),
            0u)
      << r.err;
  backup_stream s = stream();
  EXPECT_TRUE(s.ended) << s.problem;
  EXPECT_FALSE(s.metadata.empty());
  EXPECT_TRUE(s.disks.empty());
  EXPECT_EQ(snapshots(), "");
  EXPECT_FALSE(removed_with_success());
}

TEST_F(BackupRun, SigtermDuringTheCopyEndsWithTerminationAndDropsTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "512", "--no-cbt"}));
  // The stream runs through a FIFO that this test reads, so the copy can
  // be caught half-way.
  const std::string fifo = testkit::make_temp_dir("sigterm") + "/stream";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  testkit::RunSpec spec;
  spec.argv = argv({"--istemplate", "NO"});
  spec.stdout_file = fifo;
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  fcntl(rd, F_SETFL, 0);
  std::string got;
  char buf[65536];
  ssize_t n;
  while (got.size() < 4 * MiB && (n = read(rd, buf, sizeof buf)) > 0) got.append(buf, n);
  ASSERT_GE(got.size(), 4 * MiB) << "the stream ended early";
  // The writer widened the pipe so that the reader wakes less often.
  EXPECT_EQ(fcntl(rd, F_GETPIPE_SZ), 1 << 20);
  kill(bg.pid, SIGTERM);
  usleep(200000);
  while ((n = read(rd, buf, sizeof buf)) > 0) got.append(buf, n);
  close(rd);
  testkit::RunResult r = testkit::wait_program(bg);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "failure") << r.err;
  EXPECT_EQ(doc["error_message"], "Terminated by signal.") << r.err;
  EXPECT_EQ(got.rfind("SIZE_ESTIMATE=", 0), 0u);
  EXPECT_LT(got.size(), 512 * MiB);
  // The cut member is still followed by the end-of-archive header.
  ASSERT_GE(got.size(), 512u);
  EXPECT_EQ(got.substr(got.size() - 512), std::string(eof_file_header()->block, 512));
  EXPECT_EQ(snapshots(), "");
  EXPECT_FALSE(removed_with_success());
}

// The stream is whole when the signal comes: the removal call sits it out,
// so the snapshot goes with "SUCCESS" and no false warning asks the user
// to remove a snapshot that is gone.
TEST_F(BackupRun, SigtermDuringTheSnapshotRemovalLetsItFinish) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2"}));
  testkit::sim_admin(sim_, "fault", {"script.removesnap.sleep=2"});
  testkit::RunSpec spec = backup_spec({"--istemplate", "NO"}, "removal");
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  const std::string calls = sim_.root + "/calls.jsonl";
  auto removal_started = [&] {
    return access(calls.c_str(), F_OK) == 0 &&
           testkit::read_file(calls).find("--removesnap") != std::string::npos;
  };
  for (int i = 0; i < 1200 && !removal_started(); ++i) usleep(50000);
  ASSERT_TRUE(removal_started());
  usleep(300000);
  kill(bg.pid, SIGTERM);
  testkit::RunResult r = testkit::wait_program(bg, 60);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "success") << r.err;
  EXPECT_EQ(doc.count("warning_message"), 0u) << r.err;
  EXPECT_EQ(snapshots(), "");
  EXPECT_TRUE(removed_with_success());
  EXPECT_EQ(stream().disks.size(), 1u);
}

TEST_F(BackupRun, SigtermDuringTheWaitStopsAtTheFirstDisk) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "4", "--no-cbt"}));
  testkit::RunSpec spec = backup_spec({"--istemplate", "NO"}, "wait");
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  // Once the snapshot exists the preparation is over; the signal then
  // lands in the wait before the stream is opened.
  for (int i = 0; i < 200 && snapshots().empty(); ++i) usleep(50000);
  ASSERT_FALSE(snapshots().empty());
  sleep(2);
  kill(bg.pid, SIGTERM);
  testkit::RunResult r = testkit::wait_program(bg, 25);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "failure") << r.err;
  EXPECT_EQ(doc["error_message"], "Terminated by signal.") << r.err;
  // The metadata member, the begun disk member up to its first chunk, and
  // the end-of-archive header after it all the same.
  backup_stream s = stream();
  ASSERT_FALSE(s.metadata.empty()) << s.problem;
  EXPECT_TRUE(s.disks.empty());
  const std::string bytes = testkit::read_file(out_path_);
  const size_t metadata = 512 + (s.metadata.size() + 511) / 512 * 512;
  EXPECT_EQ(bytes.size(), s.token.size() + metadata + 1024 + 512 * 1024 + 512);
  EXPECT_EQ(bytes.substr(bytes.size() - 512), std::string(eof_file_header()->block, 512));
  EXPECT_EQ(snapshots(), "");
  EXPECT_FALSE(removed_with_success());
}

TEST_F(BackupRun, StreamThatTakesNothingNeverReportsSuccess) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2"}));
  testkit::RunSpec spec;
  spec.argv = argv({"--istemplate", "NO"});
  spec.stdout_file = "/dev/full";
  testkit::RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  // Whether the loss shows at the metadata member (no document) or at the
  // first disk member (a failure document) depends on buffering.
  auto doc = backup_result(r.err);
  if (!doc.empty()) {
    EXPECT_EQ(doc["status"], "failure") << r.err;
  }
  EXPECT_EQ(snapshots(), "");
  EXPECT_FALSE(removed_with_success());
}

TEST_F(BackupRun, FailedPreparationReportsTheScriptError) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2"}));
  sim_.password = "not-the-password";
  testkit::RunResult r = backup({"--istemplate", "NO"}, "prep");
  EXPECT_EQ(r.exit_status, 1) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "failure") << r.err;
  EXPECT_EQ(doc["error_message"],
            "Cannot complete login due to an incorrect user name or password.");
  EXPECT_EQ(testkit::read_file(out_path_), "");
}

// Whether the preparation took a snapshot on this VM, whatever became of it.
bool snapshot_taken(const testkit::SimServer &sim) {
  return access((sim.root + "/vms/" + only_vm_moref(sim.root) + "/snapshots").c_str(), F_OK) == 0;
}

TEST_F(BackupRun, FailedPreparationThatTookASnapshotRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2"}));
  // A whole answer, snapshot included, from a call that exits with 1.
  testkit::sim_admin(sim_, "fault", {"script.backup.exit=1"});
  testkit::RunResult r = backup({"--istemplate", "NO"}, "prepsnap");
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(backup_result(r.err)["status"], "failure") << r.err;
  EXPECT_EQ(testkit::read_file(out_path_), "");
  EXPECT_TRUE(snapshot_taken(sim_));
  EXPECT_EQ(snapshots(), "");
  EXPECT_FALSE(removed_with_success());
}

// The script runs on after the runner gives up on the preparation; what
// it leaves must be: a failure document with ERROR, nothing written, and
// the snapshot that it took meanwhile removed.
void BackupRun::expect_abandoned_preparation_cleaned_up(const testkit::RunResult &r,
                                                        const char *error) {
  EXPECT_EQ(r.exit_status, 1) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "failure") << r.err;
  EXPECT_EQ(doc["error_message"], error) << r.err;
  EXPECT_EQ(testkit::read_file(out_path_), "");
  EXPECT_TRUE(snapshot_taken(sim_));
  EXPECT_EQ(snapshots(), "");
  EXPECT_FALSE(removed_with_success());
}

// The backup system cancels a job with SIGTERM.
TEST_F(BackupRun, SigtermDuringThePreparationRemovesTheSnapshotTakenMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2"}));
  testkit::sim_admin(sim_, "fault", {"script.backup.sleep=3"});
  testkit::RunSpec spec = backup_spec({"--istemplate", "NO"}, "prepterm");
  testkit::Background bg = testkit::start_program(spec);
  ASSERT_GT(bg.pid, 0);
  sleep(1);
  kill(bg.pid, SIGTERM);
  testkit::RunResult r = testkit::wait_program(bg, 120);
  expect_abandoned_preparation_cleaned_up(r, "Terminated by signal.");
}

// A local failure of the runner: its first wait for the script's output
// fails (the removal call's waits do not).
TEST_F(BackupRun, FailedWaitDuringThePreparationRemovesTheSnapshotTakenMeanwhile) {
  testkit::RunSpec probe;
  probe.argv = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"};
  if (testkit::run_program(probe).exit_status != 0) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2"}));
  testkit::sim_admin(sim_, "fault", {"script.backup.sleep=2"});
  testkit::RunSpec spec = backup_spec({"--istemplate", "NO"}, "prepselect");
  spec.argv.insert(spec.argv.begin(), {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                                       "inject=select,pselect6:error=EIO:when=1", "--"});
  spec.env = {testkit::asan_options_without_leak_check()};
  testkit::RunResult r = testkit::run_program(spec);
  EXPECT_NE(testkit::read_file(sim_.install + "/logs/keldrake_backup.log")
                .find("select() on stdout/stderr pipefds failed: Input/output error"),
            std::string::npos);
  expect_abandoned_preparation_cleaned_up(r, "");
}

// A file-size limit on the stream's file makes the write fail; the job
// reports it and removes the snapshot instead of being killed mid-stream.
TEST_F(BackupRun, FileSizeLimitOnTheStreamFailsTheBackup) {
  // The limit covers the script's snapshot files too, so the disk stays
  // within it while the stream does not.
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2", "--no-cbt"}));
  write(2000, 0, 2 * MiB, 9);
  testkit::RunSpec spec = backup_spec({"--istemplate", "NO"}, "fsize");
  spec.argv.insert(spec.argv.begin(), {"/usr/bin/prlimit", "--fsize=" + std::to_string(2 * MiB), "--"});
  testkit::RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(backup_result(r.err)["status"], "failure") << r.err;
  EXPECT_LE(testkit::read_file(out_path_).size(), 2 * MiB);
  EXPECT_EQ(snapshots(), "");
  EXPECT_FALSE(removed_with_success());
}

// Ends that come before the preparation: the script is never asked for a
// snapshot, nothing is written, and the document says why.
struct RefusalCase {
  const char *name;
  // Shell redirections for keldrake, and the options after the common ones.
  const char *redirections;
  std::vector<std::string> extra;
  bool appaware;
  const char *error;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class BackupRefusal : public BackupRun, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BackupRefusal, EndsBeforeTheSnapshotWithTheDocument) {
  const RefusalCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_vm({"--disk", "2"}));
  out_path_ = testkit::make_temp_dir("refused") + "/stream";
  std::vector<std::string> a = argv(c.extra);
  if (!c.appaware) {
    auto at = std::find(a.begin(), a.end(), "--appaware");
    a.erase(at, at + 2);
  }
  std::string cmd = "exec";
  for (const std::string &word : a) cmd += " '" + word + "'";
  // Standard output goes to the stream file unless the case closes it.
  cmd += " >'" + out_path_ + "' " + c.redirections;
  testkit::RunSpec spec;
  spec.argv = {"/bin/sh", "-c", cmd};
  testkit::RunResult r = testkit::run_program(spec);
  EXPECT_EQ(r.exit_status, 1) << r.err;
  auto doc = backup_result(r.err);
  EXPECT_EQ(doc["status"], "failure") << r.err;
  EXPECT_EQ(doc["error_message"], c.error) << r.err;
  EXPECT_FALSE(snapshot_taken(sim_));
  EXPECT_TRUE(testkit::script_calls(sim_).empty());
  EXPECT_EQ(testkit::read_file(out_path_), "");
  const std::string log = testkit::read_file(sim_.install + "/logs/keldrake_backup.log");
  EXPECT_EQ(log.find("SIZE_ESTIMATE="), std::string::npos) << "the stream went into the log";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupRefusal,
    ::testing::Values(
        // A log would take the numbers of descriptors closed at start.
        RefusalCase{"fd_not_open", "3>&- 4>&-", {"--istemplate", "NO", "--fd", "4"}, true,
                    "Descriptor 4 for the backup stream was not open when keldrake started."},
        RefusalCase{"stdout_closed", ">&-", {"--istemplate", "NO"}, true,
                    "Descriptor 1 for the backup stream was not open when keldrake started."},
        // The removal call could not name the snapshot's VM without it.
        RefusalCase{"no_appaware", "", {"--istemplate", "NO"}, false,
                    "The --appaware option is missing; it is required for a backup."},
        RefusalCase{"fd_not_a_number", "", {"--istemplate", "NO", "--fd", "x3"}, true,
                    "The --fd value \"x3\" is not a number."},
        // As an int it would wrap to 1.
        RefusalCase{"fd_past_int", "", {"--istemplate", "NO", "--fd", "4294967297"}, true,
                    "The --fd value \"4294967297\" is outside the range of descriptor numbers."},
        RefusalCase{"fd_negative", "", {"--istemplate", "NO", "--fd", "-1"}, true,
                    "The --fd value \"-1\" is outside the range of descriptor numbers."},
        RefusalCase{"fd_read_only", "</dev/null", {"--istemplate", "NO", "--fd", "0"}, true,
                    "Descriptor 0 for the backup stream is not open for writing."},
        RefusalCase{"fd_of_the_document", "", {"--istemplate", "NO", "--fd", "2"}, true,
                    "Descriptor 2 carries the result document; it cannot carry the backup "
                    "stream."}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return i.param.name; });

}  // namespace
}  // namespace backup_testing
