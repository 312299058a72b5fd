// The restore map file that carries the new VM's reference and disk files
// from the configuration run to the data run, the matching of the archive's
// disks with it, and the data run itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "misc/misc.h"
#include "script/parse_restore.h"
#include "script/xml_doc.h"
#include "transfer/trans_table.h"

struct kdk_result_info;
struct restore_conn;

// Directory of the restore map files; the path is VARTMP_PATH "/kdk-restore-"
// and the job id, two slashes in a row included.
#define VARTMP_PATH "/var/tmp/"
// Bound of a VM configuration, on standard input and as "metadata.xml".
constexpr uint64_t kdk_max_config_size = 64ULL * 1024 * 1024;

struct disk_id {
  uint32_t key;      // device key (low 32 bits of what the document holds)
  std::string uuid;  // the disk's UUID, whole
};

struct disk_map {
  uint32_t count = 0;            // number of entries
  std::vector<disk_id> entries;  // document order
};

// True for a job id that can name a map file: 1 to 128 letters, digits,
// '.', '_' and '-', and neither "." nor "..".
bool kdk_valid_jobid(const char *jobid);
// VARTMP_PATH + "/kdk-restore-" + jobid.
std::string kdk_restore_map_path(const std::string &jobid);

// Disks (VirtualDisk key and backing/uuid) of a VM configuration. 0, or -1
// at the first failure (entries already added stay).
int parse_xml_for_disk_info(xmlDocPtr doc, disk_map *map);
// The same walk with the data run's messages: on -1, *error_text holds the
// text for the result's error_message, or stays empty when the failure
// leaves error_message as it was.
int kdk_metadata_disks(xmlDocPtr doc, disk_map *map, std::string *error_text);
// Writes the restore map of JOBID: the configuration's disks, the new VM's
// moref and its disk files. 0 or -1.
int generate_restore_map(const std::string &xml, const std::string &jobid,
                         const std::string &moref, const std::vector<disk_file> &disk_files);
// Disks of a parsed restore map. 0 or -1.
int parse_xml_for_map_info(xmlDocPtr doc, disk_map *map);
// One entry per pair of an archive disk and a map disk with the same UUID
// (ASCII case ignored). False when the map file or its disks cannot be read;
// when the file itself could not be read, *why (if given) says why.
bool kdk_compare_maps(const disk_map *archive, const std::string &path, trans_table *table,
                      std::string *why = nullptr);
// The new VM's moref number; vcenter_mode 1 for a "vm-" reference, else 0
// (untouched on failure). -1 on failure.
int kdk_get_moref_from_file(const std::string &path, int *vcenter_mode);
// Fills the table's file names from the map's disk files, by archive key.
int kdk_load_filenames(trans_table *table, const std::string &path);
void dump_restore_map(const disk_map *map);
void dump_trans_table(const trans_table *table);

// Reads a restore map file without following a symbolic link: it must be a
// regular file of this process's user that nobody else may write. 0 with
// *doc set; -1 (logged, and the same text in *why when given) when the file
// is refused or unreadable; 1 (not logged: the caller says what it was
// after) when it is not XML.
int kdk_read_restore_map(const std::string &path, xml_doc_ptr *doc, std::string *why = nullptr);

// The data run: first member, configuration, map, then the disks. 0 when
// the disks were restored, -1 otherwise with error_message set.
int kdk_handle_restore(const char *jobid, const char *newname, const char *datastore,
                       const char *hostname, const restore_conn *conn,
                       kdk_result_info *result);
// vmxSpec from the moref, then connect, member loop, disconnect. 0 or -1.
int kdk_restore_data(const restore_conn *conn, const trans_table *table, int32_t moref,
                     int vcenter_mode, FILE *stream, kdk_result_info *result);
