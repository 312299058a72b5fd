// The simulated server's state as the stand-in disk library sees it: the
// sim root found from the configuration, the server's login, the VMs with
// their disks, snapshots and injected faults. All of it lives in plain
// "name = value" files under the sim root that the admin tool and the
// management script write as well.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Size of a change-tracking block and of a copy-on-write unit.
constexpr uint64_t kSimBlock = 64 * 1024;

struct sim_server {
  std::string root;      // the sim root
  std::string server;    // server name a connect must give
  std::string user;      // user name a connect must give
  std::string password;  // password a connect must give
};

struct sim_disk {
  uint64_t key = 0;   // device key, 2000 and up
  std::string uuid;   // the disk's UUID
  std::string path;   // datastore path "[DS] rel/path"
};

struct sim_vm {
  std::string moref;            // "vm-N" (vCenter) or "N" (host)
  std::string dir;              // ROOT/vms/MOREF
  std::vector<sim_disk> disks;  // in key order
};

// The sim root named by "sim.root = ROOT" in CONFIG_FILE, or, when that is
// null, in vddk.config beside the libs/ directory holding this library.
// Empty when none can be read; *why says what was missing.
std::string sim_find_root(const char *config_file, std::string *why);

// Reads ROOT/server.conf. -1 when it is unreadable.
int sim_load_server(const std::string &root, sim_server *out);

// The VM whose moref a vmxSpec "moref=X" names. -1 when there is none.
int sim_load_vm(const std::string &root, const std::string &vmx_spec, sim_vm *out);

// Host path of a datastore path "[DS] rel/path" under ROOT; nullopt for a
// path of another form or one that climbs out of its datastore.
std::optional<std::string> sim_datastore_file(const std::string &root, const std::string &ds_path);

// Reads a "name = value" file into a map (also "name=value"). -1 when the
// file cannot be opened.
int sim_read_conf(const std::string &path, std::map<std::string, std::string> *out,
                  std::vector<std::pair<std::string, std::string>> *ordered = nullptr);

// The injected faults of ROOT/faults.conf, read afresh when the file changed.
struct sim_faults {
  uint64_t read_code = 0;     // vddk.read.code
  uint64_t read_after = 0;    // vddk.read.after
  uint64_t read_times = 1;    // vddk.read.times
  uint64_t open_code = 0;     // vddk.open.code
  uint64_t write_code = 0;    // vddk.write.code
  uint64_t connect_code = 0;  // vddk.connect.code
  uint64_t connect_sleep = 0; // vddk.connect.sleep, in seconds
};
sim_faults sim_current_faults(const std::string &root);

// Appends LINE to PATH in one write, so that processes sharing a sim root
// never interleave their lines. Failures are dropped: a test that reads the
// file finds the line missing.
void sim_append_line(const std::string &path, const std::string &line);
