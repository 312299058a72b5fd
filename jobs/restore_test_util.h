// Shared by the process-level restore tests: archive streams built with
// the archive code, VM configurations, running keldrake's two restore runs
// against a simulated server, and reading the restore document back.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "archive/ctar.h"
#include "archive/vdisk_hdr.h"
#include "jobs/vrestore.h"
#include "misc/misc.h"
#include "sim/testkit/sim_test_util.h"

namespace restore_testing {

// One mebibyte, 1048576 bytes; area_member pads each map so that its data starts this far after
// the start of the vdisk header.
constexpr uint64_t MiB = 1024 * 1024;

// Standard base64 with '=' padding. The loop takes whole groups of three bytes, four characters
// each. A remainder of one byte gives two characters plus "==", and a remainder of two gives three
// plus "=". For example, 5 bytes become 4 + 4 = 8 characters.
inline std::string base64(const std::string &in) {
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += std::string{abc[(v >> 18) & 63], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += std::string{abc[(v >> 18) & 63], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// Byte comparison that names the first difference instead of dumping
// megabytes of disk contents.
inline ::testing::AssertionResult bytes_equal(const std::string &got, const std::string &want) {
  // The loop below leaves i at the first differing byte. When one string is a prefix of the other,
  // it leaves i at the shorter length.
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                       << ", first difference at offset " << i;
}

struct Disk {
  // Written as the disk's <key> element, so tests can find this disk by key.
  int key;
  std::string uuid;
  uint64_t bytes;
};

// A configuration as the script reports it at backup.
inline std::string config_xml(const std::string &name, const std::vector<Disk> &disks) {
  // Every disk hangs off the single SCSI controller with key 1000.
  std::string x = "<virtual_machine><name>" + name +
                  "</name><hardware><numCPU>1</numCPU><memoryMB>512</memoryMB><devices>"
                  "<VirtualSCSIController><key>1000</key></VirtualSCSIController>";
  int unit = 0;
  for (const Disk &d : disks) {
    // Capacity is truncated to whole KiB, so 1536 bytes is reported as 1.
    x += "<VirtualDisk><key>" + std::to_string(d.key) + "</key><label>Hard disk " +
         std::to_string(unit + 1) + "</label><capacityInKB>" + std::to_string(d.bytes / 1024) +
         "</capacityInKB><controllerKey>1000</controllerKey><unitNumber>" +
         std::to_string(unit) + "</unitNumber><backing><fileName>[datastore1] " + name + "/" +
         name + ".vmdk</fileName><uuid>" + d.uuid + "</uuid></backing></VirtualDisk>";
    // Unit numbers count from 0, while the labels count from 1.
    ++unit;
  }
  return x + "</devices></hardware></virtual_machine>";
}

// Zero-fill up to the next 512-byte boundary. The outer modulo gives exact multiples no padding:
// n=1 gives 511, and n=0 or n=512 gives 0.
inline std::string pad512(size_t n) { return std::string((512 - n % 512) % 512, '\0'); }

inline std::string regular_member(const std::string &name, const std::string &body) {
  const ctar_header *h = create_regular_file_header(name, static_cast<int64_t>(body.size()), 0644, 1);
  // Header block, body, then padding. disk_member adds no padding after its body.
  return std::string(h->block, 512) + body + pad512(body.size());
}

inline std::string eof_header() { return std::string(eof_file_header()->block, 512); }

inline std::string vdisk_header(uint32_t version, uint64_t bml, uint64_t ddl, uint64_t dds,
                                uint64_t disk_size) {
  vdisk_header_ptr h = create_vdisk_header(bml, ddl, disk_size);
  // The version and data start are overwritten after creation, in network byte order, so a test
  // can give values that create_vdisk_header does not.
  h->version = htonl(version);
  h->disk_data_start = htonll(dds);
  return std::string(reinterpret_cast<const char *>(h.get()), 512);
}

inline std::string disk_member(int key, const std::string &body) {
  const ctar_header *h = create_vdisk_file_header("disk-" + std::to_string(key),
                                                  static_cast<int64_t>(body.size()), 0644, 1);
  return std::string(h->block, 512) + body;
}

inline std::string wholedisk_member(int key, const std::string &data, uint32_t version = 2) {
  // A zero map length and a zero data start mean there is no map. The data fills the whole disk,
  // whose size equals the data length.
  return disk_member(key, vdisk_header(version, 0, data.size(), 0, data.size()) + data);
}

// One area at START: map, pad to 1 MiB from the vdisk header, data.
inline std::string area_member(int key, uint64_t start, const std::string &data,
                               uint64_t disk_size) {
  // The map is one 16-byte entry: start offset, then length, both big-endian.
  uint64_t be_start = htonll(start), be_len = htonll(data.size());
  std::string map(reinterpret_cast<const char *>(&be_start), 8);
  map.append(reinterpret_cast<const char *>(&be_len), 8);
  // 512 header bytes plus 16 map bytes plus pad make exactly 1 MiB. The data start, 16 + pad =
  // 1048064, is counted from the end of the header.
  uint64_t pad = MiB - 512 - 16;
  return disk_member(key, vdisk_header(2, 16, data.size(), 16 + pad, disk_size) + map +
                              std::string(pad, '\0') + data);
}

struct Doc {
  // Set only when the root is <keldrake> and it has a <restore_result> child.
  bool parsed = false;
  std::string status, error, warning;
};

inline std::string child_text(xmlNodePtr parent, const char *name) {
  // Only the first matching element child is read. A null parent or no match gives "".
  for (xmlNodePtr n = parent ? parent->children : nullptr; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char *>(n->name), name) == 0) {
      xmlChar *t = xmlNodeGetContent(n);
      std::string s = t ? reinterpret_cast<const char *>(t) : "";
      xmlFree(t);
      return s;
    }
  }
  return "";
}

// The restore document on standard error.
inline Doc parse_doc(const std::string &err) {
  Doc d;
  // Parse errors and warnings are silenced because stderr may hold log lines. Text that does not
  // parse leaves every field of Doc empty and parsed false.
  xmlDocPtr doc = xmlReadMemory(err.data(), static_cast<int>(err.size()), "", nullptr,
                                XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return d;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNodePtr res = nullptr;
  // There is no break, so if several <restore_result> elements exist, the last one wins.
  for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char *>(n->name),
                                              "restore_result") == 0) {
      res = n;
    }
  }
  d.parsed = root != nullptr && strcmp(reinterpret_cast<const char *>(root->name), "keldrake") == 0 &&
             res != nullptr;
  // child_text accepts a null res, so the strings stay empty when no result element exists.
  d.status = child_text(res, "status");
  d.error = child_text(res, "error_message");
  d.warning = child_text(res, "warning_message");
  xmlFreeDoc(doc);
  return d;
}

// Runs the install's keldrake with the restore options and EXTRA.
inline testkit::RunResult run_restore(const testkit::SimServer &sim, const std::string &jobid,
                                      const std::vector<std::string> &extra,
                                      const std::string *stdin_file,
                                      const std::string *stdin_text = nullptr) {
  testkit::RunSpec spec;
  // The password is passed base64-encoded, and EXTRA goes after these fixed options.
  spec.argv = {sim.install + "/keldrake", "--restore",   "--server",     sim.server,
               "--username",              sim.user,      "--password",   base64(sim.password),
               "--datastore",             "datastore1",  "--hostname",   "esx-1",
               "--jobid",                 jobid};
  spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
  // Both input sources may be set; each is copied into the spec independently.
  if (stdin_file) spec.stdin_file = *stdin_file;
  if (stdin_text) spec.stdin_text = *stdin_text;
  return testkit::run_program(spec);
}

inline std::vector<std::string> config_run_args(const std::string &newname) {
  return {"--newname", newname, "--metadata", "none", "--astemplate", "NO"};
}

// A job id of the running test, unique among tests running at once.
inline std::string test_jobid(const std::string &tag = "") {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The test name with TAG separates tests within one process. The pid separates test processes
  // running at the same time.
  return std::string("rt-") + info->name() + tag + "-" + std::to_string(getpid());
}

}  // namespace restore_testing
