// Outcome of a backup or a restore, collected while the operation runs and
// printed once at its end as an XML result document on standard error.
#pragma once

#include <memory>
#include <optional>
#include <string>

struct kdk_result_info {
  int status = 1;                          // 0 success, 1 failure, 2 warning
  std::string change_id;                   // aggregated change id of the finished backup
  std::string error_message;               // failure text; lines joined by "\n"
  std::string info_message;                // opened disks, transport methods
  std::string warning_message;             // warning text for the caller
  std::optional<std::string> hardware_hash;  // VM hardware hash, none until reported
  std::string promote_next_backup_reason;  // why the next backup is to be promoted
  unsigned char promote_next_backup = 0;   // non-zero: document carries the promote elements
  int change_tracking_enabled = -1;        // as the preparation reported it; -1 not reported
};

// A record with status 1, empty texts, no hardware hash, no promotion and
// change tracking -1; null (logged) when memory runs out.
std::unique_ptr<kdk_result_info> create_kdk_result_info(void);

// Formats one line (cut to 1022 characters), logs it as an error and appends
// it to info->error_message after a "\n" when that is not empty. Returns the
// length of the whole formatted line before the cut, or -1 (logged) when
// formatting fails; error_message is then left as it was.
int record_error(kdk_result_info *info, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Prints the "backup_result" document on standard error. 0 also when a child
// element cannot be added (it is logged and left out); -1 only when the
// document itself cannot be made, and then nothing is printed.
int kdk_report_backup(const kdk_result_info *info);

// Prints the "restore_result" document on standard error. 0, or -1 when any
// child element could not be added (the document is printed without it).
int kdk_report_restore(const kdk_result_info *info);
