/*
 * Tests ov_create_vm and ov_remove_snapshot by giving them a shell script, stored under the
 * management script's name in a fresh temporary directory, that records what it receives. Each
 * test calls through the fixture's create or remove helper. It then reads back the recorded
 * argument list, the two password variables and the configuration file, and checks the log through
 * LogCapture. Files placed in the directory before a call set the script's exit status or make it
 * send SIGTERM to its parent, which drives the failure and signal paths. The global terminate
 * count is zeroed in SetUp and TearDown so a signal seen in one test never carries into another.
 */
#include "script/ov_calls.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include "script/globals.h"
#include "script/script_test_util.h"

namespace {

using script_test::LogCapture;
using script_test::write_script;

// Stands in for the management script: records its argument vector, the
// two password variables and the configuration file it was given, then
// answers. Files in its directory steer it: "exit" holds an exit status,
// "term" makes it send SIGTERM to the caller first.
const char fake_script[] = R"(d=$(dirname "$0")
printf '%s\n' "$0" > "$d/args"
for a in "$@"; do printf '%s\n' "$a"; done >> "$d/args"
printf 'VMPASSWD=%s\nVMGOSPASSWD=%s\n' "${VMPASSWD-<unset>}" "${VMGOSPASSWD-<unset>}" > "$d/env"
prev=
for a in "$@"; do
  if [ "$prev" = --xml_filename ]; then cp "$a" "$d/config"; printf '%s' "$a" > "$d/config_path"; fi
  prev=$a
done
if [ -f "$d/term" ]; then sleep 0.3; kill -TERM $PPID; sleep 1; fi
echo '<keldrake><answer/></keldrake>'
echo 'a note' >&2
if [ -f "$d/exit" ]; then exit $(cat "$d/exit"); fi
exit 0
)";

// Splits text at each newline; a trailing newline adds no empty last entry because the loop stops
// once at passes the end. For example, "a\n\nb" gives {"a", "", "b"}, and "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// mkstemp's "/tmp/kdk_restore_XXXXXX" with the six X's replaced.
bool is_temp_config_path(const std::string &path) {
  // The size check demands exactly six characters after the prefix, and the loop then requires
  // each of them to be a letter or digit, so a longer suffix or one holding a slash or dot is
  // rejected.
  const std::string prefix = "/tmp/kdk_restore_";
  if (path.size() != prefix.size() + 6 || path.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < path.size(); i++)
    if (!isalnum(static_cast<unsigned char>(path[i]))) return false;
  return true;
}

// Checks only that the path exists; F_OK tests no permission.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Each test gets its own directory with the fake stored as osk-vsphere.pl, and conn names that
// directory as the script directory, so every call runs the fake.
struct OvCallsTest : ::testing::Test {
  void SetUp() override {
    // A signal count or password variable left by an earlier test would change which path a call
    // takes, and the tests compare the environment text exactly.
    terminate = 0;
    unsetenv("VMPASSWD");
    unsetenv("VMGOSPASSWD");
    dir = testkit::make_temp_dir("ov");
    ASSERT_FALSE(dir.empty());
    script = write_script(dir, "osk-vsphere.pl", fake_script);
    conn = {"vc.example", "admin@local", "s3cret pass", dir};
  }
  void TearDown() override {
    terminate = 0;
    unsetenv("VMPASSWD");
    unsetenv("VMGOSPASSWD");
    // Reaps every leftover child, such as a script that was started but not waited for after an
    // earlier SIGTERM, until waitpid reports that none remain.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }
  // Each script run overwrites args, so this reflects the latest call; its first entry is the
  // script's own path.
  std::vector<std::string> args() { return lines(testkit::read_file(dir + "/args")); }
  // The configuration file of the latest create call, as its log names it.
  std::string temp_path_logged() {
    const std::string tag = "Opened temp file ";
    std::string text = log.text();
    size_t at = text.rfind(tag);
    // 23 is the length of "/tmp/kdk_restore_" (17) plus the six generated characters; rfind takes
    // the last tag, so within a loop of cases the most recent create is read.
    return at == std::string::npos ? "" : text.substr(at + tag.size(), 23);
  }
  std::string env() { return testkit::read_file(dir + "/env"); }
  int create(const std::optional<std::string> &pool = std::nullopt,
             const std::optional<std::string> &metadata = std::string("meta-1")) {
    // Both are cleared so that a call which never runs the script leaves them empty, which
    // CreateVmConfigWriteFails checks with has_value.
    out.reset();
    err.reset();
    return ov_create_vm(std::string("restored"), std::string("datastore2"),
                        std::string("esx-3"), pool, metadata, std::string("NO"),
                        config, conn, &out, &err);
  }
  int remove(const std::optional<std::string> &appaware,
             const std::optional<std::string> &gosusername = std::nullopt,
             const std::optional<std::string> &snap = std::string("snapshot-5"),
             const std::optional<std::string> &uuid = std::string("uuid-1"),
             const std::string &status = "SUCCESS") {
    // The guest password is always "guest pw"; whether it reaches VMGOSPASSWD depends on appaware
    // alone.
    return ov_remove_snapshot(uuid, snap, dir, "vc.example", "admin@local",
                              "s3cret pass", appaware, gosusername,
                              std::string("guest pw"), status);
  }
  LogCapture log;
  std::string dir, script;
  restore_conn conn;
  std::string config = "<virtual_machine>\n  <name>web01</name>\n</virtual_machine>\n";
  std::optional<std::string> out, err;
};

// An absent pool is sent as "empty", and the password travels in VMPASSWD rather than in the
// argument list, while VMGOSPASSWD stays unset for a create.
TEST_F(OvCallsTest, CreateVmArgumentsConfigFileAndCleanup) {
  ASSERT_EQ(create(), 0) << log.text();
  std::string xml_path = testkit::read_file(dir + "/config_path");
  EXPECT_TRUE(is_temp_config_path(xml_path)) << xml_path;
  std::vector<std::string> want = {
      script,          "--server",     "vc.example", "--username",
      "admin@local",   "--restore",    "--metadata", "meta-1",
      "--pool",        "empty",        "--xml_filename", xml_path,
      "--newvmname",   "restored",     "--datastore_name", "datastore2",
      "--hostname",    "esx-3",        "--astemplate", "NO"};
  EXPECT_EQ(args(), want);
  // The script got the configuration byte for byte; the file is gone now.
  EXPECT_EQ(testkit::read_file(dir + "/config"), config);
  EXPECT_FALSE(exists(xml_path));
  EXPECT_EQ(env(), "VMPASSWD=s3cret pass\nVMGOSPASSWD=<unset>\n");
  EXPECT_EQ(out, "<keldrake><answer/></keldrake>\n");
  EXPECT_EQ(err, "a note\n");
}

// With metadata absent, the list ends right after "--metadata" and the pool is never sent; with
// metadata back, "pool-a" sits at index 9, right after "--pool".
TEST_F(OvCallsTest, CreateVmPoolGivenAndMetadataAbsent) {
  ASSERT_EQ(create(std::string("pool-a"), std::nullopt), 0);
  std::vector<std::string> want = {script,       "--server",   "vc.example",
                                   "--username", "admin@local", "--restore",
                                   "--metadata"};
  EXPECT_EQ(args(), want);
  ASSERT_EQ(create(std::string("pool-a")), 0);
  EXPECT_EQ(args().at(9), "pool-a");
}

// A value the caller already set is kept rather than replaced by the connection's password; the
// guest password in a "YES" removal behaves the same way.
TEST_F(OvCallsTest, PasswordAlreadyInTheEnvironmentWins) {
  setenv("VMPASSWD", "from caller", 1);
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(env(), "VMPASSWD=from caller\nVMGOSPASSWD=<unset>\n");
  setenv("VMGOSPASSWD", "guest from caller", 1);
  ASSERT_EQ(remove(std::string("YES")), 0);
  EXPECT_EQ(env(), "VMPASSWD=from caller\nVMGOSPASSWD=guest from caller\n");
}

// A non-zero exit gives -1, yet out and err still carry what the script printed, and the
// configuration file is removed just as on success.
TEST_F(OvCallsTest, CreateVmFailedScriptStillHandsBackItsAnswer) {
  testkit::write_file(dir + "/exit", "1");
  EXPECT_EQ(create(), -1);
  EXPECT_EQ(out, "<keldrake><answer/></keldrake>\n");
  EXPECT_EQ(err, "a note\n");
  EXPECT_FALSE(exists(testkit::read_file(dir + "/config_path")));
  EXPECT_TRUE(log.has("Call to osk-vsphere.pl to create VM failed."));
  EXPECT_TRUE(log.has("stdout: <keldrake><answer/></keldrake>"));
  EXPECT_TRUE(log.has("stderr: a note"));
}

// With no script at the path, execv fails with errno 2 (ENOENT) and the create is still reported
// as failed.
TEST_F(OvCallsTest, CreateVmWithoutScript) {
  conn.script_dir = dir + "/nowhere";
  EXPECT_EQ(create(), -1);
  EXPECT_TRUE(log.has("execv() failed, errno: 2"));
  EXPECT_TRUE(log.has("Call to osk-vsphere.pl to create VM failed."));
}

// A file size limit makes the configuration file fail to take the text:
// a large text fails in the write, a small one only when the stream is
// closed and flushed. Either way the script is not run and the partial
// file, with the VM's configuration in it, is removed.
struct WriteFailure {
  // Number of 'c' characters that make up the configuration text.
  size_t config_size;
  rlim_t file_limit;  // above what the test's own log reaches meanwhile
  // Part of the log line that names where the write failure was noticed.
  const char *logged;
};

TEST_F(OvCallsTest, CreateVmConfigWriteFails) {
  // The first case expects the failure only when the stream is closed, the second inside fwrite;
  // both must leave no file and no script run.
  const WriteFailure cases[] = {
      {2000, 512, "Error closing xml_stream: File too large"},
      {256 * 1024, 16 * 1024, "fwrite to /tmp/kdk_restore_"}};
  for (const WriteFailure &c : cases) {
    config = std::string(c.config_size, 'c');
    struct rlimit old_limit, limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    limit = old_limit;
    limit.rlim_cur = c.file_limit;
    // SIGXFSZ is ignored while the limit holds; under its default action, exceeding the limit
    // would kill the test process instead of making the write fail with an error.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    int result = create();
    // Limit and handler are restored before the checks, so the log and later cases can write files
    // again.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -1) << c.logged;
    // A missing args file shows the script was never started.
    EXPECT_FALSE(exists(dir + "/args")) << c.logged;
    EXPECT_FALSE(out.has_value());
    std::string text = log.text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    std::string path = temp_path_logged();
    EXPECT_TRUE(is_temp_config_path(path)) << path;
    EXPECT_FALSE(exists(path)) << "the configuration stays behind in " << path;
    // Removes a file that stayed behind, so one failed case does not leave a configuration in
    // /tmp.
    unlink(path.c_str());
  }
}

// Installs a SIGTERM handler that counts deliveries in terminate while the object lives, and
// restores the earlier action in the destructor; without it, the script's kill would end the test
// process.
struct SigtermHandler {
  SigtermHandler() {
    struct sigaction sa = {};
    sa.sa_handler = [](int) { terminate = terminate + 1; };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &old);
  }
  ~SigtermHandler() { sigaction(SIGTERM, &old, nullptr); }
  struct sigaction old = {};
};

// The script sends SIGTERM while the create waits on it; the call returns -1, exactly one signal
// is counted, and the path the script recorded no longer exists.
TEST_F(OvCallsTest, CreateVmGivesUpOnSigtermAndRemovesTheFile) {
  SigtermHandler handler;
  testkit::write_file(dir + "/term", "");
  EXPECT_EQ(create(), -1);
  EXPECT_EQ(terminate, 1);
  std::string xml_path = testkit::read_file(dir + "/config_path");
  ASSERT_FALSE(xml_path.empty());
  EXPECT_FALSE(exists(xml_path));
}

// A SIGTERM that came before the call is seen at once: the script is
// started but not waited for, and the configuration file goes anyway.
TEST_F(OvCallsTest, CreateVmGivesUpOnAnEarlierSigterm) {
  terminate = 1;
  EXPECT_EQ(create(), -1);
  EXPECT_TRUE(log.has("Terminated by signal. (open_child_ev)")) << log.text();
  EXPECT_TRUE(log.has("Call to osk-vsphere.pl to create VM failed."));
  std::string xml_path = temp_path_logged();
  EXPECT_TRUE(is_temp_config_path(xml_path)) << xml_path;
  EXPECT_FALSE(exists(xml_path));
}

TEST_F(OvCallsTest, RemoveSnapshotArguments) {
  ASSERT_EQ(remove(std::string("NO")), 0) << log.text();
  std::vector<std::string> want = {
      script,         "--server",      "vc.example",   "--username",
      "admin@local",  "--removesnap",  "snapshot-5",   "--appaware",
      "NO",           "--gosusername", "empty",        "--backupstatus",
      "SUCCESS",      "--uuid",        "uuid-1"};
  EXPECT_EQ(args(), want);
  ASSERT_EQ(remove(std::string("NO"), std::string("guest"), std::string("snapshot-5"),
                   std::string("uuid-1"), "FAILURE"),
            0);
  // In the second call, gosusername sits at index 10 and the backup status at 12.
  EXPECT_EQ(args().at(10), "guest");
  EXPECT_EQ(args().at(12), "FAILURE");
}

struct AppAwareCase {
  std::optional<std::string> appaware;
  bool guest_password;
  size_t arguments;
};

// Only the exact text "YES" hands the guest password over; an absent value
// ends the argument list after "--appaware" and does not crash.
TEST_F(OvCallsTest, RemoveSnapshotGuestPasswordOnlyForExactYes) {
  // A present value of any text yields 15 arguments; an absent one yields 8, the script path plus
  // seven, ending at "--appaware".
  const AppAwareCase cases[] = {{"YES", true, 15},
                                {"yes", false, 15},
                                {"YESS", false, 15},
                                {"", false, 15},
                                {std::nullopt, false, 8}};
  for (const AppAwareCase &c : cases) {
    // Cleared each round so a password left by the "YES" case cannot make a later case look as if
    // it passed one.
    unsetenv("VMGOSPASSWD");
    const char *name = c.appaware ? c.appaware->c_str() : "(absent)";
    ASSERT_EQ(remove(c.appaware), 0) << name;
    EXPECT_EQ(env().find("VMGOSPASSWD=guest pw") != std::string::npos,
              c.guest_password)
        << name << ": " << env();
    EXPECT_EQ(args().size(), c.arguments) << name;
  }
}

TEST_F(OvCallsTest, RemoveSnapshotNeedsMorefAndUuid) {
  // A missing snapshot reference or a missing uuid each return -1 before the script runs, as the
  // absent args file confirms.
  EXPECT_EQ(remove(std::string("NO"), std::nullopt, std::nullopt), -1);
  EXPECT_EQ(remove(std::string("NO"), std::nullopt, std::string("s-1"), std::nullopt), -1);
  EXPECT_FALSE(exists(dir + "/args"));
  EXPECT_TRUE(log.has("ov_remove_snapshot called with NULL moref and/or NULL uuid."));
}

TEST_F(OvCallsTest, RemoveSnapshotFailureLogsTheOutput) {
  testkit::write_file(dir + "/exit", "4");
  EXPECT_EQ(remove(std::string("NO")), -1);
  EXPECT_TRUE(log.has("Call to osk-vsphere.pl to remove snapshot failed."));
  EXPECT_TRUE(log.has("stdout: <keldrake><answer/></keldrake>"));
  EXPECT_TRUE(log.has("stderr: a note"));
}

// A SIGTERM that stopped the backup earlier must not keep the snapshot.
TEST_F(OvCallsTest, RemoveSnapshotRunsAfterAnEarlierSigterm) {
  // Unlike a create, the removal ignores a signal that came before the call, runs the script and
  // returns its result.
  terminate = 1;
  EXPECT_EQ(remove(std::string("NO")), 0);
  EXPECT_TRUE(exists(dir + "/args"));
}

// The removal's own outcome decides, not a signal that came meanwhile.
TEST_F(OvCallsTest, RemoveSnapshotSitsOutASigtermWhileWaiting) {
  // The wait for the script's output must not fail when SIGTERM arrives; the result follows the
  // exit status, giving 0 first and -1 once the exit file holds 1.
  SigtermHandler handler;
  testkit::write_file(dir + "/term", "");
  EXPECT_EQ(remove(std::string("NO")), 0);
  EXPECT_EQ(terminate, 1);
  EXPECT_FALSE(log.has("select() on stdout/stderr pipefds failed")) << log.text();
  testkit::write_file(dir + "/exit", "1");
  EXPECT_EQ(remove(std::string("NO")), -1);
  EXPECT_TRUE(log.has("Call to osk-vsphere.pl to remove snapshot failed."));
}

}  // namespace
