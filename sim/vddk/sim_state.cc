// Reading the sim root's state files. The library never writes them except
// for the change journal and the copy-on-write areas (sim_disk.cc).
#include "sim/vddk/sim_state.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Deleter for unique_ptr, so the FILE is closed on every return path of sim_read_conf.
struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Strips blanks, tabs, CR and LF from both ends; an all-blank string gives "". Example: "  a b \n"
// gives "a b".
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Directory of this shared object, found through one of its own symbols.
std::string library_dir() {
  // The address of a function in this file makes dladdr name the shared object that holds this
  // code, not the main program; on failure the result is "", which sim_find_root turns into ".".
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&library_dir), &info) == 0 || !info.dli_fname)
    return "";
  std::string path = info.dli_fname;
  // Symlinks are resolved so that "../vddk.config" is taken from the real directory; if realpath
  // fails, the name from dladdr is kept.
  char *real = realpath(path.c_str(), nullptr);
  if (real) {
    path = real;
    free(real);
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int sim_read_conf(const std::string &path, std::map<std::string, std::string> *out,
                  std::vector<std::pair<std::string, std::string>> *ordered) {
  // The "e" mode opens the file close-on-exec.
  file_ptr f(fopen(path.c_str(), "re"));
  if (!f) return -1;
  char *line = nullptr;
  size_t cap = 0;
  // getline reuses and grows the one buffer, which is freed after the loop.
  while (getline(&line, &cap, f.get()) >= 0) {
    std::string text = line;
    size_t eq = text.find('=');
    // Lines without '=', blank lines and lines whose first non-blank is '#' are skipped. A
    // repeated name overwrites the map entry, but ordered keeps every occurrence, which the
    // repeated disk lines of vm.conf need.
    if (eq == std::string::npos || trim(text).empty() || trim(text)[0] == '#') continue;
    // The split is at the first '=', so a value may itself contain '='.
    std::string name = trim(text.substr(0, eq));
    std::string value = trim(text.substr(eq + 1));
    (*out)[name] = value;
    if (ordered) ordered->emplace_back(name, value);
  }
  free(line);
  return 0;
}

std::string sim_find_root(const char *config_file, std::string *why) {
  std::string path;
  // An empty config_file counts as null and falls back to the file beside the library.
  if (config_file && *config_file) {
    path = config_file;
  } else {
    std::string dir = library_dir();
    // Example: a library in /opt/x/libs gives /opt/x/libs/../vddk.config, that is,
    // /opt/x/vddk.config.
    path = (dir.empty() ? std::string(".") : dir) + "/../vddk.config";
  }
  std::map<std::string, std::string> conf;
  if (sim_read_conf(path, &conf) != 0) {
    *why = "cannot read configuration " + path;
    return "";
  }
  auto it = conf.find("sim.root");
  if (it == conf.end() || it->second.empty()) {
    *why = "no sim.root in " + path;
    return "";
  }
  return it->second;
}

int sim_load_server(const std::string &root, sim_server *out) {
  std::map<std::string, std::string> conf;
  if (sim_read_conf(root + "/server.conf", &conf) != 0) return -1;
  out->root = root;
  // operator[] turns a missing name into "", so a missing entry reads as an empty value.
  out->server = conf["server"];
  out->user = conf["user"];
  out->password = conf["password"];
  return 0;
}

int sim_load_vm(const std::string &root, const std::string &vmx_spec, sim_vm *out) {
  const std::string prefix = "moref=";
  if (vmx_spec.compare(0, prefix.size(), prefix) != 0) return -1;
  std::string moref = vmx_spec.substr(prefix.size());
  // The moref becomes a directory name under vms/, so an empty name, any slash and a leading dot
  // (".", "..", hidden names) are refused.
  if (moref.empty() || moref.find('/') != std::string::npos || moref[0] == '.') return -1;
  std::map<std::string, std::string> conf;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string dir = root + "/vms/" + moref;
  if (sim_read_conf(dir + "/vm.conf", &conf, &lines) != 0) return -1;
  out->moref = moref;
  out->dir = dir;
  out->disks.clear();
  for (const auto &[name, value] : lines) {
    if (name != "disk") continue;
    // "KEY UUID TAG [DS] rel/path": the path may hold blanks, so it is last.
    char uuid[256], tag[256];
    unsigned long long key;
    int used = 0;
    // %n records where the three fields and the blanks after them end, so everything after that,
    // blanks included, is the path. A malformed line is skipped and does not fail the VM. Example:
    // "2000 uuid-a scsi0:0 [ds1] vm/d.vmdk" gives key 2000 and path "[ds1] vm/d.vmdk".
    if (sscanf(value.c_str(), "%llu %255s %255s %n", &key, uuid, tag, &used) != 3 || used == 0)
      continue;
    out->disks.push_back({key, uuid, value.substr(used)});
  }
  return 0;
}

std::optional<std::string> sim_datastore_file(const std::string &root,
                                              const std::string &ds_path) {
  // Example: "[ds1] vm/d.vmdk" gives ds "ds1" and rel "vm/d.vmdk", which maps to
  // ROOT/datastores/ds1/vm/d.vmdk.
  if (ds_path.size() < 4 || ds_path[0] != '[') return std::nullopt;
  size_t close = ds_path.find("] ");
  // close < 2 refuses an empty datastore name, as in "[] x".
  if (close == std::string::npos || close < 2) return std::nullopt;
  std::string ds = ds_path.substr(1, close - 1);
  std::string rel = ds_path.substr(close + 2);
  if (ds.find('/') != std::string::npos || ds[0] == '.' || rel.empty() || rel[0] == '/')
    return std::nullopt;
  // The loop checks every slash-separated component and runs until pos passes the end, so a
  // trailing slash produces an empty last component and is refused, as are "//", "." and "..".
  for (size_t pos = 0; pos <= rel.size();) {
    size_t next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    std::string part = rel.substr(pos, next - pos);
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
    pos = next + 1;
  }
  return root + "/datastores/" + ds + "/" + rel;
}

sim_faults sim_current_faults(const std::string &root) {
  // Re-read only when the file changed: reads ask for it on every call.
  static std::string cached_root;
  static struct timespec cached_mtime = {0, 0};
  static off_t cached_size = -1;
  static sim_faults cached;
  struct stat st;
  std::string path = root + "/faults.conf";
  // Without faults.conf no fault is injected; setting the size to -1 forces a fresh read once the
  // file appears.
  if (stat(path.c_str(), &st) != 0) {
    cached = sim_faults{};
    cached_size = -1;
    return cached;
  }
  // The cache key is the root, the size and the nanosecond mtime, so a change of root or an edit
  // that changes either of the others causes a fresh read.
  if (root == cached_root && st.st_size == cached_size &&
      st.st_mtim.tv_sec == cached_mtime.tv_sec && st.st_mtim.tv_nsec == cached_mtime.tv_nsec)
    return cached;
  std::map<std::string, std::string> conf;
  sim_faults f;
  // An unreadable file gives the defaults, and those defaults are cached like the result of a
  // read.
  if (sim_read_conf(path, &conf) == 0) {
    auto num = [&conf](const char *name, uint64_t fallback) {
      auto it = conf.find(name);
      // A value that is not a number parses as 0, which for a code means no fault.
      return it == conf.end() ? fallback : strtoull(it->second.c_str(), nullptr, 10);
    };
    f.read_code = num("vddk.read.code", 0);
    f.read_after = num("vddk.read.after", 0);
    f.read_times = num("vddk.read.times", 1);
    f.open_code = num("vddk.open.code", 0);
    f.write_code = num("vddk.write.code", 0);
    f.connect_code = num("vddk.connect.code", 0);
    f.connect_sleep = num("vddk.connect.sleep", 0);
  }
  cached_root = root;
  cached_mtime = st.st_mtim;
  cached_size = st.st_size;
  cached = f;
  return f;
}

void sim_append_line(const std::string &path, const std::string &line) {
  // O_APPEND puts each write at the current end, even when other processes append to the same
  // file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}
