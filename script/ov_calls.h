// The two script calls whose argument lists and password environment this
// subsystem builds itself: creating a restore's VM and removing the backup
// snapshot.
#pragma once

#include <optional>
#include <string>

// Connection data of a restore, filled once from the command line.
struct restore_conn {
  std::string server;      // --server: ESX host or vCenter server
  std::string username;    // --username
  std::string password;    // --password, decoded
  std::string script_dir;  // directory of osk-vsphere.pl: keldrake_dir
};

// Has the script create the restore's VM from CONFIG (the VM configuration
// text, handed over in a temporary file that is removed after the call).
// The option texts are the --newname, --datastore, --hostname, --pool,
// --metadata and --astemplate values; an absent pool goes as "empty", any
// other absent value ends the argument list there. "VMPASSWD" is set from
// conn.password without overwriting a value already in the environment.
// stdout_buf and stderr_buf must hold no value on entry; they receive the
// script's output (no value when it never ran) and belong to the caller,
// who reads the answer on both outcomes.
// 0 when the script exited with status 0; -1 otherwise (also on SIGTERM).
int ov_create_vm(const std::optional<std::string> &newname,
                 const std::optional<std::string> &datastore,
                 const std::optional<std::string> &hostname,
                 const std::optional<std::string> &pool,
                 const std::optional<std::string> &metadata,
                 const std::optional<std::string> &astemplate,
                 const std::string &config, const restore_conn &conn,
                 std::optional<std::string> *stdout_buf,
                 std::optional<std::string> *stderr_buf);

// Has the script remove snapshot SNAP_MOREF of VM UUID and tells it
// BACKUPSTATUS ("SUCCESS" or "FAILURE"). Does not poll `terminate`, so a
// SIGTERM that stopped the backup earlier does not keep the snapshot; one
// that arrives while the script runs still ends the call with -1.
// "VMPASSWD" is set from PASSWORD, and "VMGOSPASSWD" from GOSPASSWORD when
// APPAWARE is exactly "YES" and a guest password is given, neither
// overwriting a value already in the environment. An absent GOSUSERNAME
// goes as "empty"; an absent APPAWARE counts as not "YES" and ends the
// argument list there.
// 0 when the script exited with status 0; -1 otherwise (the script's output
// is logged, not handed back).
int ov_remove_snapshot(const std::optional<std::string> &uuid,
                       const std::optional<std::string> &snap_moref,
                       const std::string &script_dir,
                       const std::string &server,
                       const std::string &username,
                       const std::string &password,
                       const std::optional<std::string> &appaware,
                       const std::optional<std::string> &gosusername,
                       const std::optional<std::string> &gospassword,
                       const std::string &backupstatus);
