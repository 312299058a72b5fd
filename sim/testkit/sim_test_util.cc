// Sim roots, staged paths and files for the process-level tests.
#include "sim/testkit/sim_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace testkit {

// '/' is replaced because GoogleTest parameterized suite and test names contain it and would
// otherwise add directory levels. mkdtemp fills in the XXXXXX in place through tmpl.data(), so
// tmpl then holds the created path.
std::string make_temp_dir(const std::string &tag) {
  std::string base = KDK_TEST_TMP;
  // The result is ignored because the base usually exists already; if it cannot be made, mkdtemp
  // below fails and reports it.
  mkdir(base.c_str(), 0755);
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "notest";
  for (char &c : name)
    if (c == '/') c = '_';
  std::string tmpl = base + "/" + name + "-" + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    return "";
  }
  return tmpl;
}

std::string stage_path(const std::string &name) { return std::string(KDK_STAGE_DIR) + "/" + name; }

// The defaults are overridden from INIT_ARGS. The loop stops at i + 1 < size, so a flag at the
// very end with no value is ignored. On failure, server, user and password are still filled in;
// only root and install stay empty.
SimServer make_sim(const std::vector<std::string> &init_args) {
  SimServer sim{"", "", "sim-vcenter", "administrator", "sim-password"};
  for (size_t i = 0; i + 1 < init_args.size(); i++) {
    if (init_args[i] == "--server") sim.server = init_args[i + 1];
    if (init_args[i] == "--user") sim.user = init_args[i + 1];
    if (init_args[i] == "--password") sim.password = init_args[i + 1];
  }
  std::string root = make_temp_dir("sim");
  if (root.empty()) return sim;
  RunSpec spec;
  spec.argv = {stage_path("vsphere-sim"), "init", root};
  spec.argv.insert(spec.argv.end(), init_args.begin(), init_args.end());
  RunResult r = run_program(spec);
  if (r.exit_status != 0) {
    ADD_FAILURE() << "vsphere-sim init " << root << " failed: " << r.err;
    return sim;
  }
  sim.root = root;
  sim.install = root + "/install";
  return sim;
}

std::string sim_admin(const SimServer &sim, const std::string &command,
                      const std::vector<std::string> &args) {
  RunSpec spec;
  spec.argv = {stage_path("vsphere-sim"), command, sim.root};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  RunResult r = run_program(spec);
  if (r.exit_status != 0) {
    std::string line;
    for (const auto &a : spec.argv) line += (line.empty() ? "" : " ") + a;
    ADD_FAILURE() << line << " exited " << r.exit_status << " (signal "
                  << r.signal << "): " << r.err;
    return "";
  }
  // Only one newline is removed: output "a\n\n" comes back as "a\n".
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The file is checked before each sleep. With TIMEOUT_SECONDS 0 the deadline has already passed,
// so the loop body never runs and the result is false.
bool wait_for_file(const std::string &path, long long min_size, int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  struct stat st;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stat(path.c_str(), &st) == 0 && st.st_size >= min_size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The seed is scrambled by a multiply and add, then each byte comes from one step of a 32-bit
// linear congruential generator. Unsigned arithmetic wraps modulo 2^32. Each byte is taken from
// the top 8 bits because the low bits of such a generator repeat with short periods.
std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// fflush pushes buffered writes into the file before rewind moves back to the start. Afterwards
// the stream position is left at the end.
std::string read_stream(FILE *f) {
  fflush(f);
  rewind(f);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// EINTR is retried. On any other read error, the bytes read so far are returned along with a
// failed test.
std::string read_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ADD_FAILURE() << "read " << path << ": " << strerror(errno);
      break;
    }
  }
  close(fd);
  return out;
}

// The loop handles short writes. A return of 0 counts as a failure, so the loop cannot spin
// forever.
void write_file(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "create " << path << ": " << strerror(errno);
    return;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << strerror(errno);
      break;
    }
    done += n;
  }
  close(fd);
}

::testing::AssertionResult files_equal(const std::string &a, const std::string &b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0 || fb < 0) {
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return ::testing::AssertionFailure() << "cannot open " << (fa < 0 ? a : b) << ": "
                                         << strerror(errno);
  }
  // Reads are made in 1 MiB chunks, so offsets advance by 1048576 per full round.
  static constexpr size_t kChunk = 1 << 20;
  std::vector<char> ba(kChunk), bb(kChunk);
  unsigned long long offset = 0;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (;;) {
    ssize_t na = read(fa, ba.data(), kChunk);
    ssize_t nb = read(fb, bb.data(), kChunk);
    // Regular files give whole chunks until their end, so the pieces line up.
    if (na < 0 || nb < 0) {
      result = ::testing::AssertionFailure() << "read error comparing " << a << " and " << b;
      break;
    }
    // Only the shared prefix of the two chunks is compared. In the test, files of 3 MiB that
    // differ at byte (2 << 20) + 5 meet the difference in the third round at offset 2097152 + 5 =
    // 2097157.
    ssize_t common = na < nb ? na : nb;
    for (ssize_t i = 0; i < common; i++) {
      if (ba[i] != bb[i]) {
        result = ::testing::AssertionFailure()
                 << a << " and " << b << " differ first at offset " << offset + i;
        close(fa);
        close(fb);
        return result;
      }
    }
    // A 100-byte file against a 3 MiB file gives 100 and 1048576 in the first round, so common is
    // 100 and the message says "ends at offset 100".
    if (na != nb) {
      result = ::testing::AssertionFailure()
               << a << " and " << b << " differ in length: one ends at offset " << offset + common;
      break;
    }
    // Both reads returned 0 with no difference found, so the files are equal.
    if (na == 0) break;
    offset += na;
  }
  close(fa);
  close(fb);
  return result;
}

// A missing log also reads as "" (read_file then adds its own failure). Every line must report all
// three counts as zero.
void expect_no_vddk_misuse(const SimServer &sim) {
  std::string log = read_file(sim.root + "/vddk-usage.log");
  if (log.empty()) {
    ADD_FAILURE() << "the disk library was never shut down under " << sim.root;
    return;
  }
  // The loop ends when pos reaches the size, so a final newline does not produce an empty line to
  // check.
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    EXPECT_NE(line.find(" double_release=0 wrong_release=0 outstanding=0"), std::string::npos)
        << "disk library misuse in " << sim.root << ": " << line;
    pos = end + 1;
  }
}

// Counts the directory entries whose names do not start with '.', which skips "." and "..". A
// missing vms directory gives 0.
int vm_count(const SimServer &sim) {
  int n = 0;
  if (DIR *d = opendir((sim.root + "/vms").c_str())) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// For example, ASAN_OPTIONS=abort_on_error=1 gives "ASAN_OPTIONS=abort_on_error=1:detect_leaks=0",
// while an unset or empty value gives "ASAN_OPTIONS=detect_leaks=0".
std::string asan_options_without_leak_check(void) {
  const char *asan = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
         "detect_leaks=0";
}

}  // namespace testkit
