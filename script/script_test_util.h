// Helpers shared by the tests of this directory: executable scripts in a
// private directory, and a private log whose lines a test can look for.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "misc/misc.h"
#include "sim/testkit/sim_test_util.h"

namespace script_test {

// Writes an executable /bin/sh script NAME into DIR and returns its path.
inline std::string write_script(const std::string &dir, const std::string &name,
                                const std::string &body) {
  std::string path = dir + "/" + name;
  testkit::write_file(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
  return path;
}

// Sends this test's log lines to a file of their own.
class LogCapture {
 public:
  LogCapture() {
    const ::testing::TestInfo *info =
        ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("script_test_") + info->test_suite_name() +
                       "_" + info->name() + "_" + std::to_string(getpid());
    for (char &c : name)
      if (c == '/') c = '_';
    init_logging(name.c_str(), 200);
    path_ = log_file_path();
  }
  ~LogCapture() {
    close_logging();
    if (!path_.empty()) unlink(path_.c_str());
  }
  std::string text() const { return testkit::read_file(path_); }
  bool has(const std::string &fragment) const {
    return text().find(fragment) != std::string::npos;
  }

 private:
  std::string path_;
};

}  // namespace script_test
