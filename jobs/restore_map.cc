// The restore map file: written by the configuration run, read three times
// by the data run of the same job id. It lives in a directory that every
// user can write, so it is replaced by rename and read only when it is a
// regular file of ours that nobody else can change, under no other name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <libxml/parser.h>

#include "jobs/vrestore.h"
#include "misc/misc.h"

namespace {

// A map file holds keys, UUIDs and paths; anything near this is not ours.
constexpr off_t kMaxMapFile = 64 * 1024 * 1024;

struct fd_closer {
  void operator()(int *fd) const {
    close(*fd);
    delete fd;
  }
};

struct xml_free {
  void operator()(void *p) const { xmlFree(p); }
};

// UUIDs match without regard to the case of ASCII letters.
std::string ascii_lower(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The map disks that carry one UUID: how many, and the key of the last.
struct uuid_matches {
  uint32_t last_key = 0;
  uint32_t count = 0;
};

// A number at the start of TEXT that fits an int.
bool leading_int(const char *text, int *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Logs why the map file cannot be used, and keeps the text for the caller's
// result document.
void map_unusable(std::string *why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void map_unusable(std::string *why, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  log_error("%s", text);
  if (why != nullptr) *why = text;
}

}  // namespace

bool kdk_valid_jobid(const char *jobid) {
  if (jobid == nullptr) return false;
  size_t len = strlen(jobid);
  if (len < 1 || len > 128) return false;
  if (strcmp(jobid, ".") == 0 || strcmp(jobid, "..") == 0) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = jobid[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string kdk_restore_map_path(const std::string &jobid) {
  return std::string(VARTMP_PATH) + "/kdk-restore-" + jobid;
}

int kdk_read_restore_map(const std::string &path, xml_doc_ptr *doc, std::string *why) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling us before
  // fstat can refuse it.
  int raw = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    // Nothing else makes the file: say which run does, for a data run given
    // a wrong job id or started before its configuration run.
    int err = errno;
    map_unusable(why, "Cannot open restore map %s: %s.%s", path.c_str(), strerror(err),
                 err == ENOENT ? " The configuration run (--newname) of this job id writes it."
                               : "");
    return -1;
  }
  std::unique_ptr<int, fd_closer> fd(new int(raw));
  struct stat st;
  if (fstat(raw, &st) != 0) {
    map_unusable(why, "Cannot stat restore map %s: %s.", path.c_str(), strerror(errno));
    return -1;
  }
  // A second link could be another job's map file: the same bytes would
  // then place this job's disks by that job's table.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
      st.st_nlink != 1) {
    map_unusable(why,
                 "Restore map %s is not a regular file of this user that only it can write; "
                 "refusing it.",
                 path.c_str());
    return -1;
  }
  if (st.st_size > kMaxMapFile) {
    map_unusable(why, "Restore map %s is %lld bytes long, refusing it.", path.c_str(),
                 static_cast<long long>(st.st_size));
    return -1;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(raw, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      map_unusable(why, "Cannot read restore map %s: %s.", path.c_str(), strerror(errno));
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxMapFile)) {
      map_unusable(why, "Restore map %s grew while it was read, refusing it.", path.c_str());
      return -1;
    }
  }
  doc->reset(xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), nullptr, kdk_xml_quiet));
  return *doc ? 0 : 1;
}

int parse_xml_for_map_info(xmlDocPtr doc, disk_map *map) {
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) {
    log_error("No XML doc found.");
    return -1;
  }
  xmlNodePtr restore_map = oxml_get_child_by_name(root, "restore_map");
  if (restore_map == nullptr) {
    log_error("restore_map not found in metadata XML");
    return -1;
  }
  xmlNodePtr disk_ids = oxml_get_child_by_name(restore_map, "disk_ids");
  if (disk_ids == nullptr) {
    log_error("disk_ids not found in metadata XML");
    return -1;
  }
  if (disk_ids->children == nullptr) {
    log_error("No child nodes found under disk_ids node");
    return -1;
  }
  for (xmlNodePtr n = disk_ids->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "disk_id") != 0) continue;
    unsigned long key = 0;
    if (oxml_get_ulong(n, "key", &key) != 0) {
      log_error("oxml_get_ulong(key) failed.");
      return -1;
    }
    std::string uuid;
    if (oxml_take_string(n, "uuid", &uuid) != 0) {
      log_error("oxml_get_string(uuid) failed.");
      return -1;
    }
    map->entries.push_back(disk_id{static_cast<uint32_t>(key), uuid});
    map->count = static_cast<uint32_t>(map->entries.size());
    log_debug("Added to map info key:%lu, uuid:%s", key, uuid.c_str());
  }
  return 0;
}

bool kdk_compare_maps(const disk_map *archive, const std::string &path, trans_table *table,
                      std::string *why) {
  log_debug("comparing disk maps...");
  log_info("Using previous map filename of %s", path.c_str());
  xml_doc_ptr doc;
  int r = kdk_read_restore_map(path, &doc, why);
  if (r != 0) {
    if (r > 0) log_error("%s is not valid XML, aborting.", path.c_str());
    return false;
  }
  *table = trans_table{};
  disk_map map_disks;
  if (parse_xml_for_map_info(doc.get(), &map_disks) != 0) {
    log_error("parsing XML for map info failed.");
    return false;
  }
  // Where a UUID stands under several map disks (or an archive key comes
  // twice), only the last match of a key is ever looked up: keep just that
  // one, so the table and its log grow with the disks, not with their pairs.
  std::unordered_map<std::string, uuid_matches> by_uuid;
  for (const disk_id &m : map_disks.entries) {
    uuid_matches &u = by_uuid[ascii_lower(m.uuid)];
    u.last_key = m.key;
    u.count++;
  }
  std::unordered_map<int32_t, size_t> entry_of_key;
  for (const disk_id &a : archive->entries) {
    log_debug("Looking for match for key: %d and uuid: %s", static_cast<int>(a.key),
              a.uuid.c_str());
    auto match = by_uuid.find(ascii_lower(a.uuid));
    if (match == by_uuid.end()) continue;
    log_debug("Found a matching UUID: %s", a.uuid.c_str());
    if (match->second.count > 1) {
      log_debug("%u disks of the restore map carry this UUID; the last one, key %d, is kept.",
                match->second.count, static_cast<int>(match->second.last_key));
    }
    trans_entry entry{static_cast<int32_t>(a.key), static_cast<int32_t>(match->second.last_key),
                      a.uuid, ""};
    auto [at, added] = entry_of_key.emplace(entry.key, table->entries.size());
    if (added) {
      table->entries.push_back(std::move(entry));
    } else {
      log_debug("The archive names key %d again; its later match replaces the earlier one.",
                static_cast<int>(entry.key));
      table->entries[at->second] = std::move(entry);
    }
    table->count = static_cast<uint32_t>(table->entries.size());
  }
  return true;
}

int kdk_get_moref_from_file(const std::string &path, int *vcenter_mode) {
  xml_doc_ptr doc;
  int r = kdk_read_restore_map(path, &doc);
  if (r != 0) {
    if (r > 0) log_error("%s is not valid XML, aborting.", path.c_str());
    return -1;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    log_error("No XML doc found.");
    return -1;
  }
  xmlNodePtr section = oxml_get_child_by_name(root, "vm_moref");
  if (section == nullptr) {
    log_error("No vm_moref section found.");
    return -1;
  }
  std::string text;
  if (oxml_take_string(section, "vm_moref", &text) != 0) {
    log_error("Could not read vm_moref of VM being restored from XML doc.");
    return -1;
  }
  bool vcenter = text.find("vm-") != std::string::npos;
  int moref = 0;
  const char *digits = vcenter ? text.c_str() + 3 : text.c_str();
  if ((vcenter && text.compare(0, 3, "vm-") != 0) || !leading_int(digits, &moref)) {
    log_error("The vm_moref \"%s\" of the restore map holds no VM number.", text.c_str());
    return -1;
  }
  *vcenter_mode = vcenter ? 1 : 0;
  log_debug("kdk_get_moref_from_file read moref %d, vcenter_mode is %d", moref, *vcenter_mode);
  return moref;
}

int kdk_load_filenames(trans_table *table, const std::string &path) {
  xml_doc_ptr doc;
  int r = kdk_read_restore_map(path, &doc);
  if (r != 0) {
    if (r > 0) log_error("Couldn't read filenames from %s", path.c_str());
    return -1;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    log_error("No XML doc found while trying to load filenames.");
    return -1;
  }
  xmlNodePtr restore_map = oxml_get_child_by_name(root, "restore_map");
  if (restore_map == nullptr) {
    log_error("Could not find restore_map section while loading filenames.");
    return -1;
  }
  xmlNodePtr disk_files = oxml_get_child_by_name(restore_map, "disk_files");
  if (disk_files == nullptr) {
    log_error("could not find disk_files sections while loading filenames.");
    return -1;
  }
  for (xmlNodePtr n = disk_files->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "disk_file") != 0) continue;
    int key = 0;
    if (oxml_get_int(n, "key", &key) != 0) {
      log_error("oxml_get_int key failed.");
      return -1;
    }
    std::string fileName;
    if (oxml_take_string(n, "fileName", &fileName) != 0) {
      log_error("oxml_get_string fileName failed.");
      return -1;
    }
    for (trans_entry &e : table->entries) {
      if (e.key != key) continue;
      e.fileName = fileName;
      log_debug("loaded filename %s for key %d", e.fileName.c_str(), key);
    }
  }
  return 0;
}

void dump_restore_map(const disk_map *map) {
  log_debug("dump_restore_map: %u", map->count);
  for (const disk_id &d : map->entries) {
    log_debug(" key: %d uuid: %s", static_cast<int>(d.key), d.uuid.c_str());
  }
}

void dump_trans_table(const trans_table *table) {
  if (table == nullptr) {
    log_error("dump_trans_table was passed a NULL pointer!");
    return;
  }
  log_info("dump_trans_table: %u entries", table->count);
  for (const trans_entry &e : table->entries) {
    log_info(" key: %d oldkey: %d uuid: %s", e.key, e.oldkey, e.uuid.c_str());
  }
}
