// The restore operation: the configuration run (--newname) has the script
// create the new VM and leaves the restore map behind; the data run
// (--restoredata) writes the disks. Each prints the restore document.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "misc/holders.h"
#include "jobs/cmdline.h"
#include "script/globals.h"
#include "jobs/operations.h"
#include "jobs/restore_job.h"
#include "transfer/result.h"
#include "jobs/vrestore.h"
#include "misc/misc.h"
#include "script/ov_calls.h"
#include "script/parse_restore.h"

namespace {

restore_conn make_restore_conn(void) {
  restore_conn conn;
  conn.server = arg_server.value_or("");
  conn.username = arg_username.value_or("");
  conn.password = arg_password.value_or("");
  conn.script_dir = keldrake_dir;
  return conn;
}

// Fails the run before it touches anything: bad job id, missing option, a
// map of an earlier run that cannot be removed. The caller prints.
int refuse(kdk_result_info *result, const std::string &text) {
  log_error("%s", text.c_str());
  result->error_message = text;
  return 1;
}

// The configuration run. Sets *print when the document is to be printed,
// and returns the exit value.
int restore_configuration(kdk_result_info *result, bool *print) {
  *print = true;
  log_info("restoring VM configuration");
  if (!arg_metadata) return refuse(result, "Missing option --metadata for the restore.");
  if (!arg_astemplate) return refuse(result, "Missing option --astemplate for the restore.");

  // A run that fails from here on must not leave an earlier run's map for
  // the data run to write into the wrong disks.
  std::string path = kdk_restore_map_path(*arg_jobid);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return refuse(result, "Could not remove the restore map " + path + " of an earlier run: " +
                              strerror(errno));
  }

  std::string xml;
  if (kdk_read_xml_stdin(&xml) != 0) {
    log_error("Reading XML from stdin failed");
    *print = false;
    return 1;
  }
  log_debug("Successfully read XML:\n%s", xml.c_str());

  restore_conn conn = make_restore_conn();
  std::optional<std::string> out, err;
  if (ov_create_vm(arg_newname, arg_datastore, arg_hostname, arg_pool, arg_metadata,
                   arg_astemplate, xml, conn, &out, &err) != 0) {
    log_error("ov_create_vm failed");
    result->error_message = "Failed to create vm.";
    std::string text;
    if (out && parse_ov_create_response(out, &text, 1) == 1) {
      result->error_message = "Failed to create VM: " + text;
    }
    return 0;
  }

  if (arg_astemplate->compare(0, 3, "YES") == 0) {
    result->warning_message = "Failed to convert VM.";
    std::string text;
    if (parse_ov_create_response(out, &text, 0) == 1) {
      result->warning_message = "Failed to convert VM: " + text;
    }
  }

  std::optional<std::string> moref;
  std::vector<disk_file> files;
  if (parse_restore_prep_response(out, &moref, &files) != 0 || !moref) {
    log_error("VM preparation failed for restore, please see the keldrake_restore log for more "
              "details.");
    result->error_message = "VM preparation failed for restore.";
    return 0;
  }
  log_info("New VM's moref is %s", moref->c_str());
  log_debug("xml_buffer is %s", xml.c_str());

  if (generate_restore_map(xml, *arg_jobid, *moref, files) != 0) {
    log_error("Generation of the restore map failed, please see the keldrake_restore log for "
              "more details.");
    result->error_message = "Generation of restore map failed.";
    return 0;
  }
  log_debug("ov_create_vm succeeded.");
  result->status = result->warning_message.empty() ? 0 : 2;
  return 0;
}

int restore_data(kdk_result_info *result) {
  log_info("restoring VM data");
  restore_conn conn = make_restore_conn();
  if (kdk_handle_restore(arg_jobid->c_str(), nullptr,
                         arg_datastore ? arg_datastore->c_str() : nullptr,
                         arg_hostname ? arg_hostname->c_str() : nullptr, &conn, result) != 0) {
    log_error("kdk_handle_restore failed");
    return 1;
  }
  result->status = 0;
  return 0;
}

}  // namespace

int go_restore(void) {
  std::unique_ptr<kdk_result_info> result = create_kdk_result_info();
  if (!result) {
    log_error("failed to create result_info");
    return -1;
  }
  int exit_value = 0;
  bool print = true;
  bool run = arg_newname.has_value() || arg_restoredata;
  if (run && !kdk_valid_jobid(arg_jobid ? arg_jobid->c_str() : nullptr)) {
    // The job id names a file under a directory that everyone can write.
    exit_value = refuse(result.get(), "Invalid job id.");
  } else if (arg_newname) {
    exit_value = restore_configuration(result.get(), &print);
  } else if (arg_restoredata) {
    exit_value = restore_data(result.get());
  }
  if (!print) return exit_value;
  if (kdk_report_restore(result.get()) != 0) {
    log_error("report_restore failed.");
    return 1;
  }
  return exit_value;
}
