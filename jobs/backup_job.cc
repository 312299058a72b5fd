// One backup of one virtual machine: preparation by the management script,
// the backup stream on the caller's descriptor, snapshot removal and the
// result document.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "misc/holders.h"
#include "jobs/backup_job.h"
#include "jobs/cmdline.h"
#include "script/globals.h"
#include "jobs/operations.h"
#include "transfer/result.h"
#include "misc/misc.h"
#include "script/backup_state.h"
#include "script/ov_calls.h"
#include "transfer/vddk_ops.h"

namespace {

// Callers count on this pause between the snapshot and the first byte of
// the stream: it is part of the behaviour they see, not a tuning value.
constexpr unsigned kSettleSeconds = 30;

int remove_snapshot(const kdk_backup_state &state, const char *status) {
  return ov_remove_snapshot(arg_uuid, state.snap_moref, keldrake_dir, arg_server.value_or(""),
                            arg_username.value_or(""), arg_password.value_or(""), arg_appaware,
                            arg_gosusername, arg_gospassword, status);
}

// An end after the snapshot was taken but before the stream is complete
// must not leave the snapshot behind: it would pile up on the server and
// slow the VM down. The document of such an end stays as it is.
void drop_snapshot_after_early_end(const kdk_backup_state &state) {
  if (!state.snap_moref) return;
  if (remove_snapshot(state, "FAILURE") != 0) {
    log_error("Failed to remove snapshot %s after the backup ended early.",
              state.snap_moref->c_str());
  }
}

// Ends before the preparation, so no snapshot is taken: the document with
// TEXT as its error and exit value 1.
int refuse(kdk_result_info *result, const std::string &text) {
  log_error("%s", text.c_str());
  result->error_message = text;
  if (kdk_report_backup(result) != 0) log_error("report_backup failed.");
  return 1;
}

// The stream's descriptor must be one the caller handed over for writing:
// not a number that some file opened by this process took, not one the
// stream cannot be written to, and not standard error, where the document
// goes. Found out only after the snapshot and the wait, any of these would
// cost a snapshot and leave the caller a stream nobody can read back.
// The descriptor goes to *FD_OUT.
int check_stream_fd(kdk_result_info *result, int *fd_out) {
  const std::optional<long long> number = backup_output_fd(arg_fd);
  const std::string value = "The --fd value \"" + arg_fd.value_or("") + "\"";
  if (!number) {
    log_error("Error parsing arg_fd");
    return refuse(result, value + " is not a number.");
  }
  if (*number < 0 || *number > INT_MAX)
    return refuse(result, value + " is outside the range of descriptor numbers.");
  const int fd = static_cast<int>(*number);
  const std::string name = "Descriptor " + std::to_string(fd);
  if (fd == STDERR_FILENO)
    return refuse(result, name + " carries the result document; it cannot carry the backup "
                                 "stream.");
  if (!fd_open_at_start(fd))
    return refuse(result, name + " for the backup stream was not open when keldrake started.");
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
    return refuse(result, name + " for the backup stream is not open for writing.");
  *fd_out = fd;
  return 0;
}

// What must hold before the script is asked for a snapshot: the removal
// call needs the app-aware value (without it its argument list ends
// early), and the stream needs a descriptor it can be written to (*FD).
int check_before_preparation(kdk_result_info *result, int *fd) {
  if (!arg_appaware)
    return refuse(result, "The --appaware option is missing; it is required for a backup.");
  return check_stream_fd(result, fd);
}

int report(const kdk_result_info &result, int exit_value) {
  if (kdk_report_backup(&result) != 0) {
    log_error("report_backup failed.");
    return 1;
  }
  return exit_value;
}

// A failed preparation: the document carries the script's error and the
// promotion request; nothing was written. A snapshot that the answer
// names all the same goes with "FAILURE", so the change-tracking bases
// stay where they were.
int end_failed_preparation(const kdk_backup_state &state, kdk_result_info *result) {
  log_error("Backup preparation failed, exiting.");
  drop_snapshot_after_early_end(state);
  if (state.error_message) {
    result->error_message = *state.error_message;
    log_error("error_message: %s", state.error_message->c_str());
  } else {
    log_error("error_message is null");
  }
  if (state.promote_next_backup != 0) result->promote_next_backup = 1;
  if (state.promote_next_backup_reason) {
    result->promote_next_backup_reason = *state.promote_next_backup_reason;
    log_debug("Copied promote_next_backup_reason: %s", state.promote_next_backup_reason->c_str());
  } else if (state.promote_next_backup != 0) {
    log_info("promote_next_backup_reason is null");
  }
  return report(*result, 1);
}

// Writes everything from the size token to the closed stream and returns
// whether the backup failed. -1: the token or the metadata member could
// not be written, and the run ends without a document.
int write_backup_stream(kdk_backup_state *state, FILE *raw_stream, kdk_result_info *result) {
  unique_file stream(raw_stream);
  if (send_size_estimate(state->backup_size_mb, stream.get()) != 0) return -1;
  if (output_metadata(state->vm_xml.value_or(""), stream.get()) != 0) {
    log_error("output_metadata failed.");
    return -1;
  }
  bool failed = false;
  if (kdk_vddk_connect(arg_server.value_or("").c_str(), arg_username.value_or("").c_str(),
                       arg_password.value_or("").c_str(), state, stream.get(), result) != 0) {
    log_error("backup failed.");
    failed = true;
  }
  if (finalize_tar(stream.get()) != 1) {
    log_error("finalize_tar failed.");
    result->error_message = "finalize_tar failed.";
    failed = true;
  }
  if (fclose(stream.release()) != 0) {
    log_error("fclose failed: %s", strerror(errno));
    result->error_message = "fclose failed.";
    failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace

int go_backup(void) {
  std::unique_ptr<kdk_result_info> result = create_kdk_result_info();
  if (!result) {
    log_error("failed to create result_info");
    return -1;
  }
  std::unique_ptr<kdk_backup_state> state = create_kdk_backup_state();
  if (!state) {
    log_error("failed to create backup_state");
    return -1;
  }
  int fd = -1;
  if (check_before_preparation(result.get(), &fd) != 0) return 1;
  if (go_backup_prep(arg_changeid, state.get()) != 0) {
    return end_failed_preparation(*state, result.get());
  }
  if (terminate) {
    result->error_message = "Terminated by signal.";
    drop_snapshot_after_early_end(*state);
    return report(*result, 0);
  }
  if (state->warning_message) result->warning_message = *state->warning_message;
  if (state->info_message) result->info_message = *state->info_message;
  if (state->change_id) {
    result->change_id = *state->change_id;
    log_debug("change_id: %s", state->change_id->c_str());
  } else {
    log_info("new change_id is null");
  }
  if (!state->vm_hardware_hash) {
    log_error("hardware_hash is null");
    drop_snapshot_after_early_end(*state);
    return report(*result, 0);
  }
  result->hardware_hash = *state->vm_hardware_hash;
  log_debug("hardware_hash: %s", state->vm_hardware_hash->c_str());
  result->change_tracking_enabled = state->current_change_tracking_enabled;
  log_debug("change_tracking_enabled:  %d", state->current_change_tracking_enabled);
  log_debug("number of disks: %u", static_cast<unsigned>(state->disks.size()));

  if (arg_fd) log_debug("Outputting backup data to fd %d", fd);
  log_debug("Size of the Backup is - %lu MBs", static_cast<unsigned long>(state->backup_size_mb));

  // A SIGTERM cuts the wait short; the disk loop then stops at its first
  // disk and the backup ends as failed.
  sleep(kSettleSeconds);

  // A 64 KiB pipe wakes the reader every few writes and slows the stream.
  widen_pipe(fd);
  FILE *stream = fdopen(fd, "a");
  if (stream == nullptr) {
    int e = errno;
    log_error("fdopen for %d failed: %s", fd, strerror(e));
    if (e == EBADF) {
      log_error("The calling process probably did not pass in an open fd on fd %d", fd);
    }
    drop_snapshot_after_early_end(*state);
    return 1;
  }
  int failed = write_backup_stream(state.get(), stream, result.get());
  if (failed < 0) {
    drop_snapshot_after_early_end(*state);
    return 1;
  }
  if (state->snap_moref && remove_snapshot(*state, failed ? "FAILURE" : "SUCCESS") != 0) {
    log_error("Failed to remove snapshot.  Issuing warning.");
    result->warning_message =
        "Failed to remove the Ferrowind_backup snapshot at the end of the backup process.  "
        "Please remove this snapshot using the vSphere client.";
  }
  if (!failed) result->status = result->warning_message.empty() ? 0 : 2;
  state.reset();
  return report(*result, failed ? 1 : 0);
}
