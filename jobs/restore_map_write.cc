// The disks of a VM configuration, and the writing of the restore map that
// the configuration run leaves for the data run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <libxml/parser.h>

#include "jobs/vrestore.h"
#include "misc/misc.h"

namespace {

// Log texts of the two walks over a configuration's disks: the map writer
// and the data run word their failures differently.
struct walk_texts {
  // Operation name that log_debug_lineno prints for the missing-document line and for each disk
  // found.
  const char *function;  // the operation that the debug lines name
  const char *key_failed;
  const char *uuid_failed;
};
// Texts for generate_restore_map's walk, reached through parse_xml_for_disk_info.
constexpr walk_texts kWriterTexts = {"parse_xml_for_disk_info", "Could not retrieve \"key\" from XML",
                                     "Could not retrieve \"uuid\" from XML"};
// Texts for the data run's walk, reached through kdk_metadata_disks.
constexpr walk_texts kDataRunTexts = {"kdk_handle_restore", "oxml_get_ulong key failed.",
                                      "oxml_get_string uuid failed."};

// Walks root, hardware, devices and then each VirtualDisk child, appending its key and backing
// uuid to MAP. Entries are appended as found, so on failure MAP keeps the disks before the bad
// one. error_text is set for a missing document, hardware, devices or backing, but not for a
// failed key or uuid, which are only logged.
int walk_config_disks(xmlDocPtr doc, disk_map *map, const walk_texts &texts,
                      std::string *error_text) {
  // A null document is treated like one without a root.
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) {
    log_debug_lineno(texts.function, __LINE__, "No XML doc found.");
    *error_text = "No XML doc found for metadata.";
    return -1;
  }
  xmlNodePtr hardware = oxml_get_child_by_name(root, "hardware");
  if (hardware == nullptr) {
    log_error("hardware not found in metadata XML");
    *error_text = "hardware not found in metadata XML";
    return -1;
  }
  xmlNodePtr devices = oxml_get_child_by_name(hardware, "devices");
  if (devices == nullptr) {
    log_error("devices not found in metadata XML");
    *error_text = "devices not found in metadata XML";
    return -1;
  }
  for (xmlNodePtr n = devices->children; n != nullptr; n = n->next) {
    // Skips text nodes, comments and other devices such as controllers.
    if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "VirtualDisk") != 0) continue;
    // backing is looked up before key, so a disk lacking both reports the backing error.
    xmlNodePtr backing = oxml_get_child_by_name(n, "backing");
    if (backing == nullptr) {
      log_error("backing not found in XML for VirtualDisk");
      *error_text = "backing for VirtualDisk not found in XML";
      return -1;
    }
    unsigned long key = 0;
    if (oxml_get_ulong(n, "key", &key) != 0) {
      log_error("%s", texts.key_failed);
      return -1;
    }
    std::string uuid;
    if (oxml_take_string(backing, "uuid", &uuid) != 0) {
      log_error("%s", texts.uuid_failed);
      return -1;
    }
    log_debug_lineno(texts.function, __LINE__, "Found disk with key: %lu, uuid: %s", key,
                     uuid.c_str());
    // Keys wider than 32 bits keep only their low bits: 4294969296 becomes 2000.
    map->entries.push_back(disk_id{static_cast<uint32_t>(key), uuid});
    // count is kept equal to the vector size after each append.
    map->count = static_cast<uint32_t>(map->entries.size());
  }
  return 0;
}

// Adds NODE under PARENT, or releases it and says so.
bool attach(xmlNodePtr parent, xmlNodePtr node, const char *failure) {
  // On success PARENT owns NODE; otherwise NODE is freed here, so a failed attach leaks nothing.
  if (node != nullptr && xmlAddChild(parent, node) != nullptr) return true;
  xmlFreeNode(node);
  log_error("%s", failure);
  log_error("writing restore map failed.");
  return false;
}

// Logs and returns false, so callers can return its result directly.
bool fail(const char *what) {
  log_error("%s", what);
  log_error("writing restore map failed.");
  return false;
}

bool write_restore_map(xmlDoc *doc, const disk_map &map, const std::string &moref,
                       const std::vector<disk_file> &disk_files) {
  // The root is attached to DOC before any child, so every node added later is owned through DOC
  // and goes with it on any early return.
  xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "keldrake");
  xmlDocSetRootElement(doc, root);

  xmlNodePtr vm = xmlNewNode(nullptr, BAD_CAST "vm_moref");
  // vm is not yet in the tree here, so it must be freed by hand.
  if (oxml_add_string(vm, "vm_moref", moref.c_str()) != 0) {
    xmlFreeNode(vm);
    return fail("oxml_add_string vm_moref failed");
  }
  if (!attach(root, vm, "xmlAddChild for vm_moref failed.")) return false;

  xmlNodePtr restore_map = xmlNewNode(nullptr, BAD_CAST "restore_map");
  if (!attach(root, restore_map, "xmlAddChild for restore_map failed.")) return false;
  // num_ids is the walk's disk count.
  if (oxml_add_int(restore_map, "num_ids", static_cast<int>(map.count)) != 0) {
    return fail("oxml_add_int num_ids failed");
  }
  xmlNodePtr ids = xmlNewNode(nullptr, BAD_CAST "disk_ids");
  if (!attach(restore_map, ids, "xmlAddChild for pairs failed.")) return false;
  for (const disk_id &d : map.entries) {
    xmlNodePtr pair = xmlNewNode(nullptr, BAD_CAST "disk_id");
    if (!attach(ids, pair, "xmlAddChild for pair failed.")) return false;
    if (oxml_add_int(pair, "key", static_cast<int>(d.key)) != 0) {
      return fail("oxml_add_int key failed");
    }
    if (oxml_add_string(pair, "uuid", d.uuid.c_str()) != 0) return fail("oxml_add_string failed");
  }

  log_debug("disk_file list is length %u", static_cast<unsigned>(disk_files.size()));
  xmlNodePtr files = xmlNewNode(nullptr, BAD_CAST "disk_files");
  if (!attach(restore_map, files, "xmlAddChild for disk_files failed.")) return false;
  // disk_files are written in the caller's order, unsorted and not checked against the disk_ids.
  for (const disk_file &f : disk_files) {
    xmlNodePtr file = xmlNewNode(nullptr, BAD_CAST "disk_file");
    if (!attach(files, file, "xmlAddChild for disk_file failed.")) return false;
    if (oxml_add_int(file, "key", f.key) != 0) return fail("oxml_add_int key failed.");
    if (oxml_add_string(file, "fileName", f.fileName.c_str()) != 0) {
      return fail("oxml_add_string fileName failed.");
    }
    log_debug("added disk to xml, key: %d, fileName: %s", f.key, f.fileName.c_str());
  }
  return true;
}

// Saves TEXT at PATH through a new file beside it: the rename replaces
// whatever stands at PATH (a symbolic link included) without following it,
// and a reader never sees half a map.
bool save_replacing(const std::string &path, const xmlChar *text, int len) {
  // The temporary file sits in the same directory, so the rename stays on one file system and
  // replaces PATH in one step; mkstemp creates it with owner-only permissions and fails rather
  // than open an existing file.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    log_error("Cannot create a temporary file beside %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = true;
  // write may take fewer bytes than asked; the loop resumes from done and retries calls
  // interrupted by a signal.
  for (int done = 0; ok && done < len;) {
    ssize_t n = write(fd, text + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_error("Cannot write %s: %s", tmp.c_str(), strerror(errno));
      ok = false;
    } else {
      done += static_cast<int>(n);
    }
  }
  // The data reaches the disk before the rename makes it visible under PATH.
  if (ok && fsync(fd) != 0) {
    log_error("Cannot sync %s: %s", tmp.c_str(), strerror(errno));
    ok = false;
  }
  // The descriptor is closed on every path; a close error counts only if nothing failed before it.
  if (close(fd) != 0 && ok) {
    log_error("Cannot close %s: %s", tmp.c_str(), strerror(errno));
    ok = false;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    log_error("Cannot rename %s to %s: %s", tmp.c_str(), path.c_str(), strerror(errno));
    ok = false;
  }
  // After a successful rename the temporary name is gone, so only failures remove it.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

}  // namespace

int kdk_metadata_disks(xmlDocPtr doc, disk_map *map, std::string *error_text) {
  // Cleared first, so an empty text after a failure means a key or uuid error.
  error_text->clear();
  return walk_config_disks(doc, map, kDataRunTexts, error_text);
}

int parse_xml_for_disk_info(xmlDocPtr doc, disk_map *map) {
  std::string unused;
  // The writer needs no error text, only the log lines.
  return walk_config_disks(doc, map, kWriterTexts, &unused);
}

int generate_restore_map(const std::string &xml, const std::string &jobid,
                         const std::string &moref, const std::vector<disk_file> &disk_files) {
  xml_doc_ptr config(
      xmlReadMemory(xml.c_str(), static_cast<int>(strlen(xml.c_str())), "", nullptr, kdk_xml_quiet));
  if (!config) {
    log_error("Couldn't read XML metadata.");
    return -1;
  }
  disk_map map;
  if (parse_xml_for_disk_info(config.get(), &map) != 0) {
    log_error("parsing XML to generate restore map failed.");
    return -1;
  }
  std::string path = kdk_restore_map_path(jobid);

  xml_doc_ptr doc(xmlNewDoc(BAD_CAST "1.0"));
  // Any failure before save_replacing leaves whatever map already stood at the path unchanged.
  if (!doc || !write_restore_map(doc.get(), map, moref, disk_files)) return -1;

  xmlChar *text = nullptr;
  int len = 0;
  // Format flag 1 indents the tree by two spaces per level, and UTF-8 gives the declaration line
  // seen in the expected map.
  xmlDocDumpFormatMemoryEnc(doc.get(), &text, &len, "UTF-8", 1);
  // A failed dump leaves text null, which counts as a failed save.
  bool saved = text != nullptr && save_replacing(path, text, len);
  xmlFree(text);
  if (!saved) {
    log_error("Writing XML file to %s failed", path.c_str());
    log_error("writing restore map failed.");
    return -1;
  }
  log_info("Wrote metadata to %s", path.c_str());
  return 0;
}
