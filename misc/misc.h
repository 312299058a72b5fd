// The utility library: logging, lists, XML getters and adders, base64,
// allocators that never fail, descriptor hygiene, crash handler, byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <libxml/tree.h>

// ---- Logging -------------------------------------------------------------
// Each log is logs/NAME.log in the directory of the running executable, one
// line per call: time with milliseconds, pid, level, and for the debug calls
// that carry them the function and line. Calls made before init_logging go
// to standard error.
void init_logging(const char *name, int rotation);
void close_logging(void);
void log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug_lineno(const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_debug_basic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_perror(const char *text);
void log_rusage(void);
// Path of the file the current log writes to (empty before init_logging).
std::string log_file_path(void);

#define log_debug(...) log_debug_lineno(__func__, __LINE__, __VA_ARGS__)

// ---- Lists ---------------------------------------------------------------
struct list_node {
  void *data;       // the record this node carries, owned by the caller
  list_node *next;  // following node, null at the end
};

// Positive when a belongs before b.
typedef int (*list_compare)(const void *a, const void *b);

// All three return the new head, which the caller stores back.
list_node *list_add(list_node **head, void *data);       // prepends
list_node *list_add_tail(list_node **head, void *data);  // appends; null when out of memory
// Inserts DATA before the first node for which cmp(data, node) is positive,
// so records that compare equal keep their arrival order.
list_node *list_add_sorted(list_node **head, void *data, list_compare cmp);
unsigned list_length(const list_node *head);
// Frees the nodes (not the data).
void list_free(list_node *head);

// ---- XML over libxml2 ------------------------------------------------------
xmlNodePtr oxml_get_child_by_name(xmlNodePtr parent, const char *name);
// Text of child element NAME. 0 on success, -1 when missing or unreadable.
// The string of oxml_get_string is released by the caller with free().
int oxml_get_string(xmlNodePtr parent, const char *name, char **out);
int oxml_get_int(xmlNodePtr parent, const char *name, int *out);
int oxml_get_ulong(xmlNodePtr parent, const char *name, unsigned long *out);
int oxml_get_ull(xmlNodePtr parent, const char *name, unsigned long long *out);
int oxml_get_bool(xmlNodePtr parent, const char *name, int *out);
int oxml_add_string(xmlNodePtr parent, const char *name, const char *value);
int oxml_add_int(xmlNodePtr parent, const char *name, int value);
// Sends libxml2's own messages to the log instead of standard error.
void oxml_log_errors(void);

// ---- base64 --------------------------------------------------------------
// len is strlen(src) + 1; dst is zero-filled and len bytes long.
// -1 for text that is not base64.
int base64_decode(const char *src, char *dst, size_t len);

// ---- Memory --------------------------------------------------------------
void *malloc_or_die(size_t size);
void *calloc_or_die(size_t count, size_t size);
void *realloc_or_die(void *ptr, size_t size);

// ---- Descriptors, crashes, paths -------------------------------------------
// Closes descriptors 3..maxfd except the one that --fd names on this
// process's command line (none when that cannot be read). Returns null or
// a malloc'd message for the log.
char *cleanup_stray_fds_up_to(int maxfd);
// fd_a becomes target_a and fd_b becomes target_b (dup2). 0 or -1.
int fix_fds(int fd_a, int target_a, int fd_b, int target_b);
// Notes which descriptors are open, then opens /dev/null on each of 0, 1
// and 2 that is closed, so that no log, pipe or disk opened later takes
// one of those numbers. To be called before anything opens a file. Returns
// null or a malloc'd message for the log.
char *settle_standard_fds(void);
// Whether FD was open when settle_standard_fds ran (false before that).
bool fd_open_at_start(int fd);
// Raises the pipe behind FD to 1 MiB when FD is a pipe, so that a reader
// and a writer of large streams wake each other less often. Best effort:
// a refusal is logged at debug level.
void widen_pipe(int fd);
// A backtrace into the log, then the signal's default action.
void enable_crash_handler(int signo);
// Writes the running executable's directory (with a trailing "/") into
// out. 0, or -1 when it cannot be found (out is left as it was).
int exe_directory(std::string *out);

// ---- Byte order and strings ----------------------------------------------
uint64_t htonll(uint64_t host);
uint64_t ntohll(uint64_t big_endian);
extern "C" size_t strlcpy(char *dst, const char *src, size_t size);
