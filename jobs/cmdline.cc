/*
 * Turns the command line into process-wide option values: getopt_long walks argv against
 * longOptions and a short-option string built from it, value options are copied into the variable
 * found through optionVariable, and flag options are set by getopt_long through the table's flag
 * pointers. Afterwards the password words are overwritten in argv, both passwords are
 * base64-decoded in place, and required and conflicting options are checked, logging every problem
 * before one usage text. The three tables are read by the same row index, so a row added to one
 * needs its match in the others.
 */
#include "jobs/cmdline.h"

#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "script/globals.h"
#include "misc/misc.h"

opt_text arg_kpxcmd;
// For flag options getopt_long stores the table's value here itself and returns 0; --version
// stores 'V' rather than 1.
int arg_backup = 0;
opt_text arg_changeid;
opt_text arg_datastore;
opt_text arg_fd;
opt_text arg_hostname;
opt_text arg_jobid;
opt_text arg_newname;
opt_text arg_server;
opt_text arg_password;
int arg_restore = 0;
opt_text arg_metadata;
opt_text arg_pool;
int arg_restoredata = 0;
opt_text arg_username;
opt_text arg_uuid;
opt_text arg_exclude;
int arg_version = 0;
opt_text arg_hw_hash;
opt_text arg_appaware;
opt_text arg_gosusername;
opt_text arg_gospassword;
int arg_disklist = 0;
opt_text arg_template;
opt_text arg_astemplate;
int arg_sbx = 0;
opt_text arg_createvm;
opt_text arg_operation;
opt_text arg_numcpu;
opt_text arg_memory;
opt_text arg_disk_size;
opt_text arg_floppy;
opt_text arg_switch;
opt_text arg_efi;
opt_text arg_location;
opt_text arg_os;
opt_text arg_cpu;
opt_text arg_container_type;
opt_text arg_container_name;
opt_text arg_boot_disk_number;

// Table order is usage order. A flag option's value is what it stores; it is
// also copied into the short-option string, where it has no usable meaning.
const struct option longOptions[kOptionCount + 1] = {
    {"kpxcmd", 1, nullptr, 'b'},
    {"backup", 0, &arg_backup, 1},
    {"changeids", 1, nullptr, 'c'},
    {"datastore", 1, nullptr, 'd'},
    {"fd", 1, nullptr, 'f'},
    {"help", 0, nullptr, 'h'},
    {"hostname", 1, nullptr, 'H'},
    {"jobid", 1, nullptr, 'j'},
    {"newname", 1, nullptr, 'N'},
    {"server", 1, nullptr, 's'},
    {"password", 1, nullptr, 'p'},
    {"restore", 0, &arg_restore, 1},
    {"metadata", 1, nullptr, 'm'},
    {"pool", 1, nullptr, 'P'},
    {"restoredata", 0, &arg_restoredata, 1},
    {"username", 1, nullptr, 'u'},
    {"UUID", 1, nullptr, 'U'},
    {"exclude", 1, nullptr, 'E'},
    {"version", 0, &arg_version, 'V'},
    {"hardware_hash", 1, nullptr, 'w'},
    {"appaware", 1, nullptr, 'k'},
    {"GOSusername", 1, nullptr, 'e'},
    {"GOSpassword", 1, nullptr, 'n'},
    {"disklist", 0, &arg_disklist, 1},
    {"istemplate", 1, nullptr, 't'},
    {"astemplate", 1, nullptr, 'T'},
    {"sbx", 0, &arg_sbx, 1},
    {"createvm", 1, nullptr, 'C'},
    {"operation", 1, nullptr, 'O'},
    {"numcpu", 1, nullptr, 'S'},
    {"memory", 1, nullptr, 'M'},
    {"disksize", 1, nullptr, 'o'},
    {"floppy", 1, nullptr, 'F'},
    {"switchname", 1, nullptr, 'W'},
    {"efi", 1, nullptr, 'i'},
    {"location", 1, nullptr, 'l'},
    {"os", 1, nullptr, 'y'},
    {"cpu", 1, nullptr, 'r'},
    {"containertype", 1, nullptr, 'A'},
    {"containername", 1, nullptr, 'B'},
    {"bootdisknumber", 1, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};

const char *const optionDescription[kOptionCount] = {
    "operation to perform <get_vm_info>",
    "perform a backup",
    "change id of previous backup",
    "datastore name (for restore)",
    "file descriptor for backup data output",
    "display this message",
    "hostname of ESX server",
    "id of job (for restore)",
    "name of VM created upon restore",
    "address of ESX/vCenter server",
    "password for ESX/vCenter server (base64-encoded)",
    "perform a restore",
    "restore metadata of excluded disks",
    "resource pool to restore to (optional)",
    "restore disk data to a VM",
    "username for ESX/vCenter server",
    "UUID of VM to back up",
    "Keys of disks to exclude from the VM",
    "display keldrake version",
    "hardware hash",
    "app aware flag",
    "gos username",
    "gos password",
    "get the list of disks for a VM",
    "template backup flag",
    "template restore flag",
    "SBX related operations",
    "Create a VM for SBX",
    "Operation to perform for SBX",
    "Number of CPUs",
    "Memory (RAM) in MB",
    "Colon separated disk sizes in GB",
    "floppy location/name",
    "switch/network name",
    "efi flag",
    "location of floppy",
    "operating system name",
    "cpu type",
    "type of container to retrieve info for",
    "name of container",
    "boot disk number (for SBX)",
};

namespace {

// Where each option with an argument keeps its value, row by row with
// longOptions; null for the flag options and --help.
opt_text *const optionVariable[kOptionCount] = {
    &arg_kpxcmd,         nullptr,         &arg_changeid,       &arg_datastore,
    &arg_fd,             nullptr,         &arg_hostname,       &arg_jobid,
    &arg_newname,        &arg_server,     &arg_password,       nullptr,
    &arg_metadata,       &arg_pool,       nullptr,             &arg_username,
    &arg_uuid,           &arg_exclude,    nullptr,             &arg_hw_hash,
    &arg_appaware,       &arg_gosusername, &arg_gospassword,   nullptr,
    &arg_template,       &arg_astemplate, nullptr,             &arg_createvm,
    &arg_operation,      &arg_numcpu,     &arg_memory,         &arg_disk_size,
    &arg_floppy,         &arg_switch,     &arg_efi,            &arg_location,
    &arg_os,             &arg_cpu,        &arg_container_type, &arg_container_name,
    &arg_boot_disk_number,
};

// Rows without a variable are skipped, so the flag rows and 'h' never match and give null, which
// parseArguments treats as an error.
opt_text *variable_for_letter(int letter) {
  for (size_t i = 0; i < kOptionCount; i++)
    if (optionVariable[i] && longOptions[i].val == letter) return optionVariable[i];
  return nullptr;
}

// The first two rows give "b:" and the byte 1: has_arg 1 is required_argument and adds a colon,
// and a flag row adds its stored value as a character.
std::string short_options(void) {
  std::string s;
  for (size_t i = 0; i < kOptionCount; i++) {
    s += static_cast<char>(longOptions[i].val);
    if (longOptions[i].has_arg == required_argument) s += ':';
    if (longOptions[i].has_arg == optional_argument) s += "::";
  }
  return s;
}

// Replaces VALUE by its base64-decoded text. 0, -1 when it is not base64
// (reported; VALUE then holds what was decoded), -2 when out of memory.
int decode_password(opt_text *value) {
  try {
    // Base64 yields at most three bytes per four characters, so size plus one leaves a zero after
    // the result; c_str then cuts the copy at the first zero, which also ends the password at any
    // zero byte it decodes to.
    size_t len = value->value().size() + 1;
    std::string decoded(len, '\0');
    int rc = base64_decode(value->value().c_str(), decoded.data(), len);
    *value = std::string(decoded.c_str());
    if (rc != -1) return 0;
  } catch (const std::bad_alloc &) {
    log_error("out of memory");
    return -2;
  }
  log_error("base64_decode failed: supplied password not valid base64");
  fprintf(stderr, "base64_decode failed: supplied password not valid base64\n");
  return -1;
}

// The value now lives in its variable; overwriting it in argv keeps it out
// of the process list for the rest of the run.
void blank_in_argv(char *value) {
  // Each character becomes 'x' and the length stays, so the later words of argv keep their places.
  if (value) memset(value, 'x', strlen(value));
}

}  // namespace

int parseArguments(int argc, char **argv) {
  std::string shortopts;
  std::vector<char *> password_words;
  bool error = false;
  try {
    shortopts = short_options();
    // Reserving argc slots means the push_back in the scan cannot allocate, since no command line
    // carries more option values than words.
    password_words.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  } catch (const std::bad_alloc &) {
    log_error("out of memory");
    return -1;
  }

  // A fresh scan, also when a test parses more than one command line.
  optind = 0;
  // In glibc, 0 rather than 1 also resets the scanner's internal state.
  int c;
  while ((c = getopt_long(argc, argv, shortopts.c_str(), longOptions, nullptr)) != -1) {
    // 0 comes back after a flag option has stored its value; 'V' is the short letter of --version,
    // returned without touching arg_version.
    if (c == 0 || c == 'V') continue;
    // Because the short-option string does not start with ':', getopt_long returns '?' both for an
    // unknown option and for a missing argument.
    opt_text *variable = c == '?' ? nullptr : variable_for_letter(c);
    if (variable) {
      try {
        *variable = std::string(optarg);
      } catch (const std::bad_alloc &) {
        log_error("out of memory");
        return -1;
      }
      // Given twice, both words are blanked while the variable keeps the last value.
      if (c == 'p' || c == 'n') password_words.push_back(optarg);
    } else if (c == '?') {
      log_error("%s: getopt(): unknown option", progName);
      error = true;
    } else if (isprint(static_cast<unsigned char>(c))) {
      // --help has no variable and lands here, so it marks an error and ends in the usage text and
      // -1.
      log_error("%s: getopt(): %c", progName, c);
      error = true;
    } else {
      log_error("%s: getopt(): 0x%02X", progName, static_cast<unsigned>(c) & 0xFFu);
      error = true;
    }
  }
  // Done even when the scan found errors, so a rejected command line also loses its passwords.
  for (char *word : password_words) blank_in_argv(word);
  // GNU getopt_long moves non-option words behind the options, so the words from optind on are the
  // leftovers.
  for (int i = optind; i < argc; i++) {
    log_error("%s: unknown argument: %s\n", "keldrake", argv[i]);
    error = true;
  }

  if (!arg_server) {
    log_error("%s: you must provide a server address", progName);
    error = true;
  }
  if (!arg_password) {
    log_error("%s: you must provide a password", progName);
    error = true;
  } else {
    // -2, out of memory, returns at once without the usage text, while -1 only marks the error.
    int rc = decode_password(&arg_password);
    if (rc == -2) return -1;
    if (rc != 0) error = true;
  }
  if (arg_gospassword) {
    int rc = decode_password(&arg_gospassword);
    if (rc == -2) return -1;
    if (rc != 0) error = true;
  }
  if (!arg_username || !arg_password) {
    log_error("%s: you must provide a username and password", progName);
    error = true;
  }
  // Reached after the checks above, so --version still logs a missing server or password but exits
  // 0 without the usage text.
  if (arg_version) {
    version_info();
    exit(0);
  }
  // Any two of --backup, --restore and --kpxcmd are refused; each alone, or none, passes.
  if ((arg_backup && (arg_restore || arg_kpxcmd)) || (arg_restore && arg_kpxcmd)) {
    log_error("%s: you specified an incompatible combination of parameters", progName);
    fprintf(stderr, "%s: you specified an incompatibile combination of parameters\n", progName);
    error = true;
  }
  if (arg_restore && (!arg_datastore || !arg_hostname || !arg_jobid)) {
    log_error("%s: datastore name, hostname, and jobid are required for restore", progName);
    fprintf(stderr, "%s: datastore name, hostname, and jobid are required for restore\n",
            progName);
    error = true;
  }
  if (!error) return 0;
  fputs(usage_text().c_str(), stderr);
  return -1;
}

void free_arguments(void) {
  // Only the text values are reset; the int flags keep what the last parse stored.
  for (opt_text *v : optionVariable)
    if (v) v->reset();
}
