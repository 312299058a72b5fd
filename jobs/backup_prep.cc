// The preparation call of a backup and the pieces of the backup stream
// that are not disk members.
#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "archive/ctar.h"
#include "jobs/backup_job.h"
#include "jobs/cmdline.h"
#include "script/globals.h"
#include "misc/misc.h"
#include "script/backup_state.h"
#include "script/prep_snapshot.h"
#include "script/run_child.h"

namespace {

constexpr int kMemberMode = 0644;
// How long a preparation call that the runner gave up on may still run.
constexpr int kPrepFinishSeconds = 60;
constexpr size_t kTokenBuffer = 128;

const char *value_or_empty_word(const std::optional<std::string> &v) {
  return v ? v->c_str() : "empty";
}

}  // namespace

std::unique_ptr<kdk_backup_state> create_kdk_backup_state(void) {
  std::unique_ptr<kdk_backup_state> state(new (std::nothrow) kdk_backup_state());
  if (!state) log_error("out of memory");
  return state;
}

std::vector<const char *> backup_prep_argv(const std::string &script_path,
                                           const std::optional<std::string> &changeids) {
  std::vector<const char *> argv = {
      script_path.c_str(),
      "--server", value_or_null(arg_server),
      "--username", value_or_null(arg_username),
      "--backup",
      "--vmuuid", value_or_null(arg_uuid),
      "--exclude", value_or_empty_word(arg_exclude),
  };
  if (changeids) {
    argv.insert(argv.end(), {"--change_ids", changeids->c_str()});
  }
  argv.insert(argv.end(), {"--appaware", value_or_null(arg_appaware),
                           "--gosusername", value_or_empty_word(arg_gosusername),
                           "--istemplate", value_or_null(arg_template)});
  // The hash only means something next to the change ids it belongs to.
  if (changeids && arg_hw_hash) {
    argv.insert(argv.end(), {"--hardware_hash", arg_hw_hash->c_str()});
  }
  argv.push_back(nullptr);
  return argv;
}

int go_backup_prep(const std::optional<std::string> &changeids, kdk_backup_state *state) {
  if (setenv("VMPASSWD", arg_password.value_or("").c_str(), 0) != 0 ||
      (arg_gospassword && setenv("VMGOSPASSWD", arg_gospassword->c_str(), 0) != 0)) {
    log_error("setenv failed.");
    return -1;
  }
  const std::string path = keldrake_dir + "/osk-vsphere.pl";
  const std::vector<const char *> argv = backup_prep_argv(path, changeids);
  std::optional<std::string> out, err;
  int child_failed = 0;
  abandoned_child left;
  if (open_child_ev(&out, &err, path, argv, 1, &left) != 0) {
    log_error("Call to osk-vsphere.pl for backup prep failed.");
    child_failed = 1;
  }
  // The script may be taking the snapshot right now: let it finish, so
  // that its answer tells which snapshot there is to remove.
  if (left.pid > 0) {
    if (!out) out.emplace();
    if (!err) err.emplace();
    finish_abandoned_child(&left, kPrepFinishSeconds, &*out, &*err);
  }
  if (!out || parse_backup_prep_response(out, child_failed, state, arg_template) != 0) {
    log_error("Failed to prepare backup task.");
    log_error(" %s", state->error_message ? state->error_message->c_str() : "(no error message)");
    if (!state->snap_moref) parse_backup_prep_snapshot(out, state);
    return -1;
  }
  // The answer's text and its parsed tree are gone now, but the allocator
  // keeps their pages: over a kilobyte per changed area, for the whole
  // backup, where the block maps need 16 bytes.
  out.reset();
  err.reset();
  malloc_trim(0);
  return 0;
}

int output_metadata(const std::string &vm_xml, FILE *stream) {
  const ctar_header *hdr = create_regular_file_header(
      "metadata.xml", static_cast<int64_t>(vm_xml.size()), kMemberMode, time(nullptr));
  if (hdr == nullptr || fwrite(hdr->block, sizeof hdr->block, 1, stream) != 1) {
    log_error("failed to write metadata file header, errno: %s", strerror(errno));
    return -1;
  }
  if (!vm_xml.empty() && fwrite(vm_xml.data(), vm_xml.size(), 1, stream) != 1) {
    log_error("failed to write metadata data, errno: %s", strerror(errno));
    return -1;
  }
  const unsigned pad = static_cast<unsigned>((512 - vm_xml.size() % 512) % 512);
  log_debug("will write %u extra_bytes", pad);
  static const char zeros[512] = {};
  if (fwrite(zeros, 1, pad, stream) < pad) {
    log_error("Error writing extra_bytes, errno: %s", strerror(errno));
    return -1;
  }
  return 0;
}

int finalize_tar(FILE *stream) {
  const ctar_header *eof = eof_file_header();
  log_debug("finalizing ctar, writing EOF header");
  if (fwrite(eof->block, sizeof eof->block, 1, stream) != 1) {
    int e = errno;
    log_error("fwrite() failed %d:%s when writing eof header", e, strerror(e));
    return -1;
  }
  return 1;
}

int send_size_estimate(uint64_t backup_size_mb, FILE *stream) {
  char token[kTokenBuffer];
  int n = snprintf(token, sizeof token, "SIZE_ESTIMATE=%luEND",
                   static_cast<unsigned long>(backup_size_mb));
  if (n < 1 || n > static_cast<int>(sizeof token) - 1) {
    log_error("Buffer too small for size estimate.");
    return 0;
  }
  log_debug("Sending size estimate token, %d bytes.", n);
  if (fwrite(token, 1, static_cast<size_t>(n), stream) < static_cast<size_t>(n)) {
    log_error("Failed to send size estimate, errno: %s", strerror(errno));
    return -1;
  }
  log_debug("Successfully sent size estimate");
  return 0;
}

std::optional<long long> backup_output_fd(const std::optional<std::string> &fd_text) {
  if (!fd_text) return 1;
  const char *text = fd_text->c_str();
  char *end = nullptr;
  long long value = strtoll(text, &end, 10);
  if (end == text) return std::nullopt;
  // A number too large for any type (clamped by strtoll) is still a number,
  // one that no descriptor has.
  return value;
}
