// Test support for the disk transfer: a simulated server with one VM, a live
// disk-library session on it as the backup connection would hold, and a
// scratch stream to write members into.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "script/globals.h"
#include "misc/misc.h"
#include "script/backup_state.h"
#include "sim/testkit/sim_test_util.h"
#include "transfer/vddk_ops.h"

namespace backup_testing {

// The only VM directory of a fresh sim root: its name is the moref.
inline std::string only_vm_moref(const std::string &root) {
  std::string moref;
  if (DIR *d = opendir((root + "/vms").c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') moref = e->d_name;
    }
    closedir(d);
  }
  return moref;
}

// Writes BYTES into the disk file at OFFSET, without changing its size.
inline void poke(const std::string &path, uint64_t offset, const std::string &bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline changed_area area(uint64_t start, uint64_t length) {
  return changed_area{htonll(start), htonll(length)};
}

inline disk_info whole_disk_info(uint64_t key, const std::string &fileName) {
  disk_info d;
  d.key = key;
  d.fileName = fileName;
  return d;
}

inline disk_info changed_disk_info(uint64_t key, const std::string &fileName,
                                   std::vector<changed_area> areas) {
  disk_info d = whole_disk_info(key, fileName);
  d.changeTrackingEnabled = 1;
  for (const changed_area &a : areas) d.total_changed_bytes += ntohll(a.length);
  d.changed_areas = areas.size();
  d.block_areas = std::move(areas);
  return d;
}

// A sim root with one VM of DISK_MIB-sized disks, and the parameters of a
// live connection to it.
class SimSession : public ::testing::Test {
 protected:
  void make_vm(std::vector<int> disk_mib) {
    sim_ = testkit::make_sim();
    ASSERT_FALSE(sim_.root.empty());
    std::vector<std::string> args = {"--name", "vm1"};
    for (int mib : disk_mib) args.insert(args.end(), {"--disk", std::to_string(mib)});
    uuid_ = testkit::sim_admin(sim_, "create-vm", args);
    ASSERT_FALSE(uuid_.empty());
    moref_ = only_vm_moref(sim_.root);
    ASSERT_FALSE(moref_.empty());
    keldrake_dir = sim_.install;
    vmxSpec_ = "moref=" + moref_;
    params_.vmxSpec = vmxSpec_.data();
    params_.serverName = sim_.server.data();
    params_.credType = VIXDISKLIB_CRED_UID;
    params_.creds.uid.userName = sim_.user.data();
    params_.creds.uid.password = sim_.password.data();
    params_.port = 902;
    state_.vm_moref = atoi(moref_.c_str() + (moref_.rfind("vm-", 0) == 0 ? 3 : 0));
    state_.vcenter_mode = moref_.rfind("vm-", 0) == 0 ? 1 : 0;
  }

  std::string disk_path(uint64_t key) {
    return testkit::sim_admin(sim_, "disk-file", {"--vm", uuid_, "--disk", std::to_string(key)});
  }

  // The datastore path the library opens, as the preparation reports it.
  std::string datastore_path(int index) {
    return index == 0 ? "[datastore1] vm1/vm1.vmdk"
                      : "[datastore1] vm1/vm1_" + std::to_string(index) + ".vmdk";
  }

  // Initialises the library and connects to the live VM into srcConnection.
  void connect() {
    std::string config = sim_.install + "/vddk.config";
    ASSERT_EQ(VixDiskLib_InitEx(1, 1, my_log_debug_func, my_log_warn_func, my_log_error_func,
                                (sim_.install + "/libs/").c_str(), config.c_str()),
              VIX_OK);
    ASSERT_EQ(VixDiskLib_Connect(&params_, &srcConnection), VIX_OK);
    connected_ = true;
  }

  VixDiskLibHandle open_disk(const std::string &path) {
    VixDiskLibHandle h = nullptr;
    EXPECT_EQ(VixDiskLib_Open(srcConnection, path.c_str(), VIXDISKLIB_FLAG_OPEN_READ_ONLY, &h),
              VIX_OK);
    return h;
  }

  uint64_t capacity(VixDiskLibHandle h) {
    VixDiskLibInfo *info = nullptr;
    EXPECT_EQ(VixDiskLib_GetInfo(h, &info), VIX_OK);
    if (info == nullptr) return 0;
    uint64_t sectors = info->capacity;
    VixDiskLib_FreeInfo(info);
    return sectors;
  }

  void TearDown() override {
    terminate = 0;
    if (connected_) {
      if (srcConnection != nullptr) VixDiskLib_Disconnect(srcConnection);
      srcConnection = nullptr;
      VixDiskLib_Exit();
      testkit::expect_no_vddk_misuse(sim_);
    }
  }

  testkit::SimServer sim_;
  std::string uuid_, moref_, vmxSpec_;
  VixDiskLibConnectParams params_{};
  kdk_backup_state state_;
  bool connected_ = false;
};

}  // namespace backup_testing
