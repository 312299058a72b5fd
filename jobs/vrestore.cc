// The data run of a restore: the "metadata.xml" member from standard
// input, the match of its disks against the restore map of the job, then
// the disk members through the disk transfer.
#include "misc/holders.h"
#include "jobs/vrestore.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>

#include <libxml/parser.h>

#include "archive/ctar.h"
#include "transfer/result.h"
#include "misc/misc.h"
#include "script/ov_calls.h"
#include "transfer/vddk_restore.h"

namespace {

// Replaces the result's error_message with a formatted text.
void set_error(kdk_result_info *result, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(kdk_result_info *result, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) {
    log_error("asprintf for result_info->error_message failed.");
    return;
  }
  result->error_message = text;
  free(text);
}

// Reads the first member, which must be "metadata.xml", into *config and
// steps over its pad. 0, or -1 with the error_message set.
int read_metadata_member(FILE *in, std::string *config, kdk_result_info *result) {
  std::string name;
  uint64_t size = 0, mtime = 0;
  uint32_t mode = 0, pad = 0;
  if (read_file_header(in, &name, &size, &mode, &mtime, &pad) < 0) {
    log_error("read_file_header failed, aborting");
    set_error(result, "Unable to read CTAR header, aborting.");
    return -1;
  }
  log_debug("read file header, filename: %s, size: %llu, permissions: %o, timestamp: %lu, pad: %u",
            name.c_str(), static_cast<unsigned long long>(size), mode,
            static_cast<unsigned long>(mtime), pad);
  if (pad >= 512) {
    log_error("pad for %s is %u (expected <512)", name.c_str(), pad);
    set_error(result, "Invalid pad, archive is invalid.");
    return -1;
  }
  if (name != "metadata.xml") {
    log_error("First file in archive was not metadata.xml: archive is invalid.");
    set_error(result, "First file in archive was not metadata.xml: archive is invalid.");
    return -1;
  }
  // The size comes from the stream: bound it before anything is allocated.
  if (size > kdk_max_config_size) {
    log_error("metadata.xml is %llu bytes long, more than the %llu bytes allowed.",
              static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(kdk_max_config_size));
    set_error(result, "metadata.xml is %llu bytes long, more than the %llu bytes allowed.",
              static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(kdk_max_config_size));
    return -1;
  }
  config->assign(static_cast<size_t>(size), '\0');
  int items = size > 0 ? static_cast<int>(fread(config->data(), config->size(), 1, in)) : 0;
  if (items != 1) {
    log_error("fread failed, read %d items, errno: %s", items, strerror(errno));
    set_error(result, "fread for metadata.xml failed, read %d items", items);
    return -1;
  }
  // The text ends at its first NUL, as the configuration run treats it.
  config->resize(strlen(config->c_str()));
  log_debug("Read metadata from archive: \n%s", config->c_str());
  if (pad > 0) {
    char padbuf[1024];
    items = static_cast<int>(fread(padbuf, pad, 1, in));
    if (items != 1) {
      log_error("Couldn't read pad bytes, read %d items, errno: %s", items, strerror(errno));
      set_error(result, "fread for pad bytes failed, read %d items", items);
      return -1;
    }
  }
  if (ferror(in)) {
    log_error("kdk_handle_restore: ferror on input stream.");
    set_error(result, "ferror on input stream");
    return -1;
  }
  log_debug("Read %u pad bytes", pad);
  return 0;
}

}  // namespace

int kdk_handle_restore(const char *jobid, const char *newname, const char *datastore,
                       const char *hostname, const restore_conn *conn,
                       kdk_result_info *result) {
  log_debug("newname: %s, datastore: %s, hostname: %s", or_null(newname), or_null(datastore),
            or_null(hostname));
  // Descriptor 0 gets a stream of its own; closing it at the end of the run
  // closes standard input, which nothing reads afterwards.
  widen_pipe(STDIN_FILENO);  // fewer wake-ups for the writer and for us
  unique_file in(fdopen(STDIN_FILENO, "r"));
  if (!in) {
    log_error("Failed to open stdin");
    return -1;
  }

  std::string config;
  if (read_metadata_member(in.get(), &config, result) != 0) return -1;

  disk_map archive;
  xml_doc_ptr doc(
      xmlReadMemory(config.c_str(), static_cast<int>(config.size()), "", nullptr, kdk_xml_quiet));
  if (!doc) {
    log_error("Couldn't parse metadata XML.");
    set_error(result, "Couldn't parse metadata XML");
    return -1;
  }
  std::string error_text;
  if (kdk_metadata_disks(doc.get(), &archive, &error_text) != 0) {
    if (!error_text.empty()) set_error(result, "%s", error_text.c_str());
    return -1;
  }
  dump_restore_map(&archive);

  std::string path = kdk_restore_map_path(jobid);
  trans_table table;
  std::string unreadable;
  if (!kdk_compare_maps(&archive, path, &table, &unreadable)) {
    // Without a table no disk can be placed; going on would only fail later
    // with a less telling message, or restore nothing and call it success.
    if (!unreadable.empty()) {
      set_error(result, "%s", unreadable.c_str());  // logged where it was found
    } else {
      log_error("Could not match the archive's disks with the restore map %s.", path.c_str());
      set_error(result, "Could not match the archive's disks with the restore map %s.",
                path.c_str());
    }
    return -1;
  }
  log_info("The following disks will be restored:");
  dump_trans_table(&table);

  int vcenter_mode = 0;
  int moref = kdk_get_moref_from_file(path, &vcenter_mode);
  if (moref == -1) {
    log_error("Failed to get vm_moref from file.");
    set_error(result, "Failed to get vm_moref from file.");
    return -1;
  }
  log_debug("VM restore target has moref=%d", moref);

  if (kdk_load_filenames(&table, path) != 0) {
    log_error("Could not load filenames.");
    set_error(result, "Could not load filenames from %s.", path.c_str());
    return -1;
  }

  if (kdk_restore_data(conn, &table, moref, vcenter_mode, in.get(), result) != 0) {
    log_error("Error restoring data.");
    std::string recorded = result->error_message;
    set_error(result,
              "Error restoring data: %s\nPlease see the keldrake_restore log for more details.",
              recorded.c_str());
    return -1;
  }
  return 0;
}

int kdk_restore_data(const restore_conn *conn, const trans_table *table, int32_t moref,
                     int vcenter_mode, FILE *stream, kdk_result_info *result) {
  char vmxSpec[24];
  snprintf(vmxSpec, sizeof(vmxSpec), vcenter_mode ? "moref=vm-%d" : "moref=%d", moref);
  if (kdk_vddk_restore_connect(conn->server.c_str(), conn->username.c_str(),
                               conn->password.c_str(), vmxSpec) != 0) {
    log_error("kdk_vddk_restore_connect failed.");
    return -1;
  }
  log_debug("kdk_vddk_restore_connect succeeded.");
  int rc = 0;
  if (kdk_vddk_restore_data(table, stream, result) != 0) {
    log_error("kdk_vddk_restore_data failed.");
    rc = -1;
  }
  kdk_vddk_restore_disconnect();
  return rc;
}
