// Where the running executable lives: the install directory that holds the
// management script, libs/ and logs/.
#include <unistd.h>

#include <string>

#include "misc/misc.h"

int exe_directory(std::string *out) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", &target[0], target.size());
    if (n < 0) return -1;
    if ((size_t)n < target.size()) {
      target.resize((size_t)n);
      break;
    }
    target.resize(target.size() * 2);  // possibly cut: try again with more room
  }
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return -1;
  *out = target.substr(0, slash + 1);
  return 0;
}
