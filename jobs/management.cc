// The management commands: one inventory query named by --kpxcmd, answered
// by the management script and printed for the caller unread.
#include <cstring>
#include <string>
#include <vector>

#include "jobs/cmdline.h"
#include "jobs/inventory.h"
#include "jobs/operations.h"
#include "misc/misc.h"

namespace {

// One command that callers may name.
struct management_command {
  const char *accepted;    // the --kpxcmd value, matched exactly
  const char *script_cmd;  // what the script gets as its --kpxcmd
  bool about_vm;           // the command describes the VM of --UUID
};

// Only what stands here reaches the script: a caller cannot make it run a
// query that this program does not know. The vCenter query is the VM query
// under the name older callers use.
constexpr management_command kCommands[] = {
    {"get_vcenter_info", "get_vm_info", true},
    {"get_vm_info", "get_vm_info", true},
    {"get_datastore_info", "get_datastore_info", false},
    {"get_network_info", "get_network_info", false},
    {"get_vm_and_disk_info", "get_vm_and_disk_info", false},
    {"get_all_datacenters", "get_all_datacenters", false},
    {"get_all_esx_clusters", "get_all_esx_clusters", false},
    {"get_all_esx_servers", "get_all_esx_servers", false},
    {"get_all_datastores", "get_all_datastores", false},
    {"get_all_resource_pools", "get_all_resource_pools", false},
    {"get_all_vapps", "get_all_vapps", false},
    {"get_all_folders", "get_all_folders", false},
};

const management_command *find_command(const char *name) {
  for (const management_command &c : kCommands) {
    if (strcmp(c.accepted, name) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

int go_management(const char *kpxcmd, const char *uuid) {
  const management_command *command = kpxcmd ? find_command(kpxcmd) : nullptr;
  if (!command) {
    log_error("invalid management command specified");
    return -1;
  }
  if (command->about_vm) log_debug("uuid: %s", uuid ? uuid : "(none)");
  if (!answer_reaches_caller()) return -1;
  if (set_script_passwords(true) != 0) return -1;

  const std::string path = inventory_script_path();
  std::vector<const char *> argv = {path.c_str(),
                                    "--server", value_or_null(arg_server),
                                    "--username", value_or_null(arg_username)};
  // The UUID goes with every command: the script decides what it means.
  if (uuid) argv.insert(argv.end(), {"--uuid", uuid});
  argv.insert(argv.end(), {"--kpxcmd", command->script_cmd, nullptr});
  if (!uuid) {
    for (const char *item : argv) {
      if (!item) break;
      log_debug("arg: %s", item);
    }
  }
  return run_query_and_print(path, argv);
}
