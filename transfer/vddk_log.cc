// What the backup and the restore share around the disk library: the
// current connection, error texts, the library's log callbacks and the
// places its libraries and configuration are taken from.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "script/globals.h"
#include "misc/misc.h"
#include "transfer/vddk_ops.h"

VixDiskLibConnection srcConnection = nullptr;

namespace {

// 255 is the copy limit: at most 254 characters survive.
char vix_error_buf[256];

// Formats the library's message; a message that cannot be formatted is
// dropped, since the library gives us nowhere to report it.
bool format_library_message(std::string *out, const char *fmt, va_list args) {
  char *text = nullptr;
  if (vasprintf(&text, fmt, args) < 0) return false;
  out->assign(text);
  free(text);
  return true;
}

}  // namespace

const char *translate_vix_error(VixError error) {
  char *text = VixDiskLib_GetErrorText(error, nullptr);
  strlcpy(vix_error_buf, text != nullptr ? text : "", 255);
  // The library's allocator need not be ours: the text goes back to it.
  VixDiskLib_FreeErrorText(text);
  return vix_error_buf;
}

vddk_setup_paths kdk_vddk_paths(void) {
  vddk_setup_paths paths;
  paths.libdir = keldrake_dir + "/libs/";
  std::string config = keldrake_dir + "/vddk.config";
  // The library is handed a configuration file only when we can read it:
  // a real installation may well have none.
  if (access(config.c_str(), R_OK) == 0) paths.config = config;
  return paths;
}

void my_log_debug_func(const char *fmt, va_list args) {
  std::string text;
  if (format_library_message(&text, fmt, args)) log_debug_basic("vix_debug: %s", text.c_str());
}

void my_log_warn_func(const char *fmt, va_list args) {
  std::string text;
  if (format_library_message(&text, fmt, args)) log_info("vix_warning: %s", text.c_str());
}

void my_log_error_func(const char *fmt, va_list args) {
  std::string text;
  if (format_library_message(&text, fmt, args)) log_error("vix_error: %s", text.c_str());
}
