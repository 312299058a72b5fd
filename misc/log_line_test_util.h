// Test helper: split a log line into its parts, checking the time stamp's
// shape ("YYYY-MM-DD HH:MM:SS.mmm") on the way. std::regex is avoided: it
// trips GCC 12's maybe-uninitialized warning in sanitizer builds.
#pragma once

#include <cctype>
#include <string>

struct log_line {
  bool ok = false;
  std::string pid, level, text;  // text: everything after "level: "
};

inline log_line parse_log_line(const std::string &line) {
  log_line r;
  const char shape[] = "dddd-dd-dd dd:dd:dd.ddd [";
  size_t n = sizeof shape - 1;
  if (line.size() < n) return r;
  for (size_t i = 0; i < n; i++) {
    if (shape[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != shape[i]) return r;
  }
  size_t close = line.find("] ", n);
  if (close == std::string::npos || close == n) return r;
  r.pid = line.substr(n, close - n);
  for (char c : r.pid)
    if (!isdigit((unsigned char)c)) return r;
  size_t colon = line.find(": ", close + 2);
  if (colon == std::string::npos) return r;
  r.level = line.substr(close + 2, colon - close - 2);
  r.text = line.substr(colon + 2);
  r.ok = true;
  return r;
}
