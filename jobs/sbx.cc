#include "jobs/sbx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jobs/cmdline.h"
#include "jobs/inventory.h"
#include "jobs/operations.h"
#include "misc/misc.h"
#include "script/globals.h"
#include "script/parse_restore.h"
#include "script/run_child.h"
#include "script/xml_doc.h"

namespace {

// Path, login and the sbx switch: the same head for every operation. An
// absent value is a null entry, and the script receives nothing after it.
std::vector<const char *> sbx_argv_head(const std::string &script_path) {
  return {script_path.c_str(), "--server", value_or_null(arg_server),
          "--username", value_or_null(arg_username), "--sbx", "--operation"};
}

// Runs the script with ARGV and parses its answer into *DOC (null when it
// does not parse; PARSE_FAILURE is logged then). 0 after a successful
// call, -1 after a failed one: the answer is read in both cases.
int run_sbx_call(const std::string &script_path, std::vector<const char *> argv,
                 const std::string &parse_failure, xml_doc_ptr *doc) {
  argv.push_back(nullptr);
  std::optional<std::string> out, err;
  int result = 0;
  if (open_child_ev(&out, &err, script_path, argv, 1) != 0) {
    log_error("Call to osk-vsphere.pl failed.");
    result = -1;
  }
  log_info("Errors from osk-vsphere.pl: %s", or_null(err));
  if (parse_vsphere_response(out, doc) != 0) log_error("%s", parse_failure.c_str());
  return result;
}

// Reads the script's error text. 0 when the answer holds no error element
// (or there is no answer), 1 with *TEXT set, -1 when the element holds no
// readable text: the script said it failed, so that is a failure too, and
// MISSING is logged.
int read_error_text(const xml_doc_ptr &doc, const char *missing, std::string *text) {
  xmlNodePtr error =
      doc ? oxml_get_child_by_name(xmlDocGetRootElement(doc.get()), "keldrake_error") : nullptr;
  if (error == nullptr) return 0;
  if (oxml_take_string(error, "error_message", text) != 0) {
    log_error("%s", missing);
    return -1;
  }
  return 1;
}

// The script's own text goes to the caller as it is, with nothing added.
void print_error_text(const std::string &text) {
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

std::string script_path(void) { return keldrake_dir + "/osk-vsphere.pl"; }

}  // namespace

int sbx_vm_ops(const char *operation) {
  log_info("Operation is %s\n", operation);
  const std::string path = script_path();
  std::vector<const char *> argv = sbx_argv_head(path);
  argv.push_back(operation);
  if (strcmp(operation, "poweron") == 0) {
    argv.insert(argv.end(), {"--memory", value_or_null(arg_memory),
                             "--numcpu", value_or_null(arg_numcpu)});
  } else if (strcmp(operation, "takescreenshot") == 0) {
    argv.insert(argv.end(), {"--location", value_or_null(arg_location)});
  }
  argv.insert(argv.end(), {"--vmuuid", value_or_null(arg_uuid)});
  xml_doc_ptr doc;
  int result = run_sbx_call(path, argv,
                            std::string("Call for ") + operation + " operation failed.\n", &doc);

  std::string text;
  int found = read_error_text(doc, "No error messages found\n", &text);
  if (found <= 0) return found < 0 ? -1 : result;
  // Deleting a VM that is already gone leaves the caller where it wanted
  // to be, whatever the call's own outcome.
  if (strcmp(operation, "delete") == 0 &&
      text.find("was not found while deleting the VM.") != std::string::npos)
    return 0;
  print_error_text(text);
  return -1;
}

int sbx_avl_ops(const char *operation) {
  log_info("Operation is %s\n", operation);
  const std::string path = script_path();
  std::vector<const char *> argv = sbx_argv_head(path);
  argv.insert(argv.end(), {operation, "--memory", value_or_null(arg_memory),
                           "--numcpu", value_or_null(arg_numcpu),
                           "--vmuuid", value_or_null(arg_uuid)});
  xml_doc_ptr doc;
  int result = run_sbx_call(path, argv, std::string(operation) + " operation failed.", &doc);

  std::string text;
  int found = read_error_text(doc, "No error messages found\n", &text);
  if (found <= 0) return found < 0 ? -1 : result;
  print_error_text(text);
  return -1;
}

int create_vm(void) {
  // Refused before the script runs: a VM whose UUID cannot be handed back
  // would be left on the server with nobody knowing of it.
  if (!answer_reaches_caller()) return -1;
  const std::string path = script_path();
  std::vector<const char *> argv = sbx_argv_head(path);
  argv.insert(argv.end(), {
      "createvm",
      "--newvmname", value_or_null(arg_newname),
      "--datastore_name", value_or_null(arg_datastore),
      "--hostname", value_or_null(arg_hostname),
      "--pool", value_or_null(arg_pool),
      "--disksize", value_or_null(arg_disk_size),
      "--floppy", value_or_null(arg_floppy),
      "--switchname", value_or_null(arg_switch),
      "--efi", value_or_null(arg_efi),
      "--os", value_or_null(arg_os),
      "--cpu", value_or_null(arg_cpu),
      "--bootdisknumber", value_or_null(arg_boot_disk_number),
  });
  xml_doc_ptr doc;
  int result = run_sbx_call(path, argv, "CreateVM call failed.", &doc);

  std::string text;
  int found = read_error_text(doc, "Unable to retrieve error_message\n", &text);
  if (found != 0) {
    if (found > 0) print_error_text(text);
    return -1;
  }
  std::string uuid;
  xmlNodePtr vm = doc ? oxml_get_child_by_name(xmlDocGetRootElement(doc.get()),
                                               "virtual_machine") : nullptr;
  // An empty UUID names no VM: as useless to the caller as none at all.
  if (vm == nullptr || oxml_take_string(vm, "uuid", &uuid) != 0 ||
      uuid.find_first_not_of(" \t\r\n") == std::string::npos) {
    log_error("Didn't find uuid\n");
    return -1;
  }
  log_info("UUID is %s\n", uuid.c_str());
  // The UUID is the whole answer the caller gets: losing it on the way
  // out would leave a VM nobody knows about.
  if (fputs(uuid.c_str(), stdout) == EOF || fflush(stdout) != 0) {
    log_error("Failed to write the UUID of the new VM to standard output: %s", strerror(errno));
    return -1;
  }
  return result;
}

int go_sbx(const char *operation) {
  log_info("Performing SBX related operations\n");
  if (setenv("VMPASSWD", arg_password.value_or("").c_str(), 0) != 0) {
    log_error("setenv failed.");
    return -1;
  }
  if (operation == nullptr) {
    log_error("An sbx run needs --operation.");
    return -1;
  }
  static const char *const avl_ops[] = {"verify", "audit", "live", "restore"};
  static const char *const vm_ops[] = {"poweron", "poweroff", "ispoweredon", "ispoweredoff",
                                       "delete", "createsnapshot", "revertsnapshot",
                                       "removesnapshot", "takescreenshot"};
  if (strcmp(operation, "createvm") == 0) return create_vm();
  for (const char *name : avl_ops)
    if (strcmp(operation, name) == 0) return sbx_avl_ops(operation);
  for (const char *name : vm_ops)
    if (strcmp(operation, name) == 0) return sbx_vm_ops(operation);
  log_error("Unknown operation %s\n", operation);
  return -1;
}
