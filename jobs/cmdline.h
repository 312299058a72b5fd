// The command line: one variable per option. Options with an argument hold
// the last value given (none until given); flag options hold 0 until given.
// After parseArguments, arg_password and arg_gospassword hold the decoded
// text.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <optional>
#include <string>

using opt_text = std::optional<std::string>;

// An option's value for a script argument list: null when it was not given,
// which ends the list there (the script gets every item before it).
inline const char *value_or_null(const opt_text &v) { return v ? v->c_str() : nullptr; }

extern opt_text arg_kpxcmd;          // --kpxcmd: management command
extern int arg_backup;               // --backup
extern opt_text arg_changeid;        // --changeids: change ids of the previous backup
extern opt_text arg_datastore;       // --datastore: datastore of a restore
extern opt_text arg_fd;              // --fd: descriptor for the backup stream
extern opt_text arg_hostname;        // --hostname: ESX host of a restore
extern opt_text arg_jobid;           // --jobid: restore job id
extern opt_text arg_newname;         // --newname: name of the restored VM
extern opt_text arg_server;          // --server: vCenter or ESX server
extern opt_text arg_password;        // --password: decoded
extern int arg_restore;              // --restore
extern opt_text arg_metadata;        // --metadata: metadata of excluded disks
extern opt_text arg_pool;            // --pool: resource pool of a restore
extern int arg_restoredata;          // --restoredata: the data run
extern opt_text arg_username;        // --username
extern opt_text arg_uuid;            // --UUID: the VM
extern opt_text arg_exclude;         // --exclude: keys of disks to leave out
extern int arg_version;              // --version: 86 when given
extern opt_text arg_hw_hash;         // --hardware_hash
extern opt_text arg_appaware;        // --appaware
extern opt_text arg_gosusername;     // --GOSusername: guest user
extern opt_text arg_gospassword;     // --GOSpassword: decoded guest password
extern int arg_disklist;             // --disklist
extern opt_text arg_template;        // --istemplate
extern opt_text arg_astemplate;      // --astemplate
extern int arg_sbx;                  // --sbx
extern opt_text arg_createvm;        // --createvm: stored only
extern opt_text arg_operation;       // --operation: sbx operation
extern opt_text arg_numcpu;          // --numcpu
extern opt_text arg_memory;          // --memory
extern opt_text arg_disk_size;       // --disksize
extern opt_text arg_floppy;          // --floppy
extern opt_text arg_switch;          // --switchname
extern opt_text arg_efi;             // --efi
extern opt_text arg_location;        // --location
extern opt_text arg_os;              // --os
extern opt_text arg_cpu;             // --cpu
extern opt_text arg_container_type;  // --containertype
extern opt_text arg_container_name;  // --containername
extern opt_text arg_boot_disk_number;  // --bootdisknumber

// 0 when the command line is valid, -1 otherwise (usage printed). Does not
// return for --version.
int parseArguments(int argc, char **argv);
// Releases the option values and sets them back to none.
void free_arguments(void);
// Prints the version banner on standard output.
void version_info(void);

// Number of options; longOptions holds one more, all-zero, closing entry.
constexpr size_t kOptionCount = 41;
// The option table in usage order: long name, argument required (1) or none
// (0), the variable of a flag option and its value, else the short letter.
extern const struct option longOptions[kOptionCount + 1];
// Usage description of each option, row by row with longOptions.
extern const char *const optionDescription[kOptionCount];
// The usage text that an option error prints on standard error.
std::string usage_text(void);
