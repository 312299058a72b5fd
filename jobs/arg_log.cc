#include "jobs/arg_log.h"

#include <cstring>
#include <string>
#include <vector>

#include "jobs/cmdline.h"
#include "misc/misc.h"

namespace {

bool is_password_letter(int c) { return c == 'p' || c == 'n'; }

bool takes_argument(int letter) {
  for (size_t i = 0; i < kOptionCount; i++)
    if (longOptions[i].flag == nullptr && longOptions[i].val == letter)
      return longOptions[i].has_arg != no_argument;
  return false;
}

// True when NAME (LEN bytes) is a password option's long name or a prefix
// of one. An ambiguous prefix still counts: which of its readings the
// parser settles on is not for the log to guess.
bool names_password_option(const char *name, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < kOptionCount; i++) {
    const struct option &o = longOptions[i];
    if (o.flag == nullptr && is_password_letter(o.val) && strncmp(o.name, name, len) == 0)
      return true;
  }
  return false;
}

// How one word hides a password: not at all, from offset `from` to its end,
// or by handing the value to the next word.
struct word_mask {
  size_t from = std::string::npos;  // first masked byte, npos for none
  bool next_word = false;           // the following word is the value
};

word_mask scan_word(const char *w) {
  word_mask m;
  if (w[0] != '-' || w[1] == '\0') return m;
  if (w[1] == '-') {
    const char *name = w + 2;
    const char *eq = strchr(name, '=');
    size_t len = eq ? static_cast<size_t>(eq - name) : strlen(name);
    if (!names_password_option(name, len)) return m;
    if (eq)
      m.from = static_cast<size_t>(eq - w) + 1;
    else
      m.next_word = true;
    return m;
  }
  // A cluster of short letters: letters without an argument may come first;
  // the first letter with one takes the rest of the word or the next word.
  for (size_t j = 1; w[j]; j++) {
    int c = static_cast<unsigned char>(w[j]);
    if (!is_password_letter(c)) {
      if (takes_argument(c)) return m;
      continue;
    }
    if (w[j + 1])
      m.from = j + 1;
    else
      m.next_word = true;
    return m;
  }
  return m;
}

}  // namespace

std::vector<std::string> masked_arguments(int argc, char *const *argv) {
  std::vector<std::string> out;
  bool value_follows = false;
  for (int i = 0; i < argc; i++) {
    const char *w = argv[i] ? argv[i] : "";
    // argv[0] is the program, never an option.
    word_mask m = i == 0 ? word_mask{} : scan_word(w);
    if (value_follows)
      out.emplace_back(PASSWORD_MASK);
    else if (m.from != std::string::npos)
      out.push_back(std::string(w, m.from) + PASSWORD_MASK);
    else
      out.emplace_back(w);
    value_follows = m.next_word;
  }
  return out;
}

void log_arguments(int argc, char *const *argv) {
  for (const std::string &text : masked_arguments(argc, argv)) log_debug("arg: %s", text.c_str());
}
