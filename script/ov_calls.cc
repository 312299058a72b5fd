/*
 * Builds argument lists for osk-vsphere.pl in the given script directory and runs it through
 * open_child_ev, handing the server password over in the VMPASSWD environment variable.
 * ov_create_vm first writes the VM configuration to a private temporary file and passes its path
 * as --xml_filename. Once that file exists, every path out of ov_create_vm removes it.
 * ov_remove_snapshot checks its two required identifiers before touching the environment, and logs
 * the script's output instead of handing it back. In both calls a null entry ends argv, so an
 * absent option value cuts off every option after it.
 */
#include "script/ov_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "misc/misc.h"
#include "script/run_child.h"
#include "script/xml_doc.h"

namespace {

// An option value, or a null entry that ends the argument list there.
const char *value_of(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

// An absent value goes as the word "empty", so the options that follow still reach the script.
const char *value_or_empty(const std::optional<std::string> &text) {
  return text ? text->c_str() : "empty";
}

std::string script_path(const std::string &dir) {
  return dir + "/osk-vsphere.pl";
}

// Writes CONFIG (up to its first NUL) into a new private file under /tmp
// whose path goes to TEMPLATE. 0, or -1 with no file left behind: it holds
// the VM's configuration.
int write_config_file(const std::string &config, char *tmpl) {
  // mkstemp rewrites the trailing XXXXXX of TMPL in place, so the caller's array holds the real
  // path afterwards.
  int fd = mkstemp(tmpl);
  log_debug_lineno("ov_create_vm", __LINE__, "Opened temp file %s", tmpl);
  if (fd < 0) {
    log_error("mkstemp failed: %s", strerror(errno));
    return -1;
  }
  // Until fdopen succeeds the descriptor is still ours and must be closed here; after that, fclose
  // owns it.
  FILE *stream = fdopen(fd, "w");
  if (!stream) {
    log_error("fdopen failed: %s", strerror(errno));
    close(fd);
    unlink(tmpl);
    return -1;
  }
  const char *text = config.c_str();
  // One item of strlen bytes: an empty CONFIG makes fwrite return 0, so it takes this error path
  // too.
  size_t items = fwrite(text, strlen(text), 1, stream);
  if (items != 1 || ferror(stream)) {
    log_error("fwrite to %s failed: %d %d", tmpl, static_cast<int>(items),
              ferror(stream));
    fclose(stream);
    unlink(tmpl);
    return -1;
  }
  // Buffered bytes reach the file only on fclose, so a failed final write shows up here and
  // nowhere else.
  if (fclose(stream) != 0) {
    log_error("Error closing xml_stream: %s", strerror(errno));
    unlink(tmpl);
    return -1;
  }
  return 0;
}

}  // namespace

int ov_create_vm(const std::optional<std::string> &newname,
                 const std::optional<std::string> &datastore,
                 const std::optional<std::string> &hostname,
                 const std::optional<std::string> &pool,
                 const std::optional<std::string> &metadata,
                 const std::optional<std::string> &astemplate,
                 const std::string &config, const restore_conn &conn,
                 std::optional<std::string> *stdout_buf,
                 std::optional<std::string> *stderr_buf) {
  // This must be a writable array, because mkstemp replaces its last six characters.
  char tmpl[] = "/tmp/kdk_restore_XXXXXX";
  if (write_config_file(config, tmpl) != 0) return -1;
  // The password travels in the environment, never on the command line,
  // and a value the caller already placed there wins.
  if (setenv("VMPASSWD", conn.password.c_str(), 0) != 0) {
    log_error("setenv failed.");
    unlink(tmpl);
    return -1;
  }
  std::string path = script_path(conn.script_dir);
  std::vector<const char *> argv = {
      path.c_str(),
      "--server", conn.server.c_str(),
      "--username", conn.username.c_str(),
      "--restore",
      "--metadata", value_of(metadata),
      "--pool", value_or_empty(pool),
      "--xml_filename", tmpl,
      "--newvmname", value_of(newname),
      "--datastore_name", value_of(datastore),
      "--hostname", value_of(hostname),
      "--astemplate", value_of(astemplate),
      nullptr};
  int result = 0;
  if (open_child_ev(stdout_buf, stderr_buf, path, argv, 1) != 0) {
    log_error("Call to osk-vsphere.pl to create VM failed.");
    // Both streams are logged, and the caller still gets them in its buffers.
    log_error("stdout: %s", or_null(*stdout_buf));
    log_error("stderr: %s", or_null(*stderr_buf));
    result = -1;
  }
  // The script reads the file only during the call, so it is removed on success and on failure
  // alike.
  unlink(tmpl);
  return result;
}

int ov_remove_snapshot(const std::optional<std::string> &uuid,
                       const std::optional<std::string> &snap_moref,
                       const std::string &script_dir,
                       const std::string &server,
                       const std::string &username,
                       const std::string &password,
                       const std::optional<std::string> &appaware,
                       const std::optional<std::string> &gosusername,
                       const std::optional<std::string> &gospassword,
                       const std::string &backupstatus) {
  // Checked before setenv, so a refused call leaves the environment as it was.
  if (!snap_moref || !uuid) {
    log_error("ov_remove_snapshot called with NULL moref and/or NULL uuid.");
    return -1;
  }
  if (setenv("VMPASSWD", password.c_str(), 0) != 0) {
    log_error("setenv failed.");
    return -1;
  }
  // Only an application-aware removal needs the guest login.
  if (appaware && *appaware == "YES" && gospassword &&
      setenv("VMGOSPASSWD", gospassword->c_str(), 0) != 0)
    log_error("setenv gos_password failed.");

  std::string path = script_path(script_dir);
  // A null APPAWARE ends the list here, and --gosusername, --backupstatus and --uuid are then not
  // passed.
  std::vector<const char *> argv = {
      path.c_str(),
      "--server", server.c_str(),
      "--username", username.c_str(),
      "--removesnap", snap_moref->c_str(),
      "--appaware", value_of(appaware),
      "--gosusername", value_or_empty(gosusername),
      "--backupstatus", backupstatus.c_str(),
      "--uuid", uuid->c_str(),
      nullptr};
  std::optional<std::string> out, err;
  // terminate is not polled: a backup stopped by SIGTERM must still give
  // its snapshot back.
  if (open_child_ev(&out, &err, path, argv, 0) != 0) {
    log_error("Call to osk-vsphere.pl to remove snapshot failed.");
    log_error("stdout: %s", or_null(out));
    log_error("stderr: %s", or_null(err));
    return -1;
  }
  return 0;
}
