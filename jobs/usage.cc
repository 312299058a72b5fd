#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "jobs/cmdline.h"
#include "script/globals.h"

namespace {

// Callers read the usage on 80-column terminals; wrapped lines stay inside.
constexpr size_t kUsageLineWidth = 74;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends LINE (which already holds its lead-in) filled with DESCRIPTION,
// cut at the last blank that fits and continued on lines indented by
// INDENT spaces.
void append_wrapped(std::string *out, std::string line, const char *description,
                    size_t indent) {
  const char *p = description;
  while (*p && is_space(*p)) p++;
  for (;;) {
    size_t room = line.size() < kUsageLineWidth ? kUsageLineWidth - line.size() : 0;
    size_t left = strlen(p);
    if (left <= room) {
      *out += line + p + "\n";
      return;
    }
    size_t take = room;
    size_t resume = room;
    for (size_t i = room; i > 0; i--) {
      if (is_space(p[i - 1])) {
        take = i - 1;
        resume = i;
        break;
      }
    }
    *out += line + std::string(p, take) + "\n";
    p += resume;
    line.assign(indent, ' ');
  }
}

}  // namespace

std::string usage_text(void) {
  std::string out = "usage: ";
  out += progName;
  out += " [ options ]\n";

  // Width of "  -%c, --%s :  " for the longest name: the descriptions line
  // up one column right of it.
  size_t width = 0;
  for (size_t i = 0; i < kOptionCount; i++)
    width = std::max(width, 12 + strlen(longOptions[i].name));

  for (size_t i = 0; i < kOptionCount; i++) {
    const struct option &o = longOptions[i];
    size_t pad = width - 12 - strlen(o.name);
    std::string line = " --";
    line += o.name;
    line += o.has_arg == required_argument ? " <arg> " : "       ";
    line.append(pad, ' ');
    line += ":  ";
    append_wrapped(&out, line, optionDescription[i], width);
  }
  return out;
}
