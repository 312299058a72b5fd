// Reads the stand-in script's call record. Its lines are written by one
// known encoder (canonical key order, strings escaped the JSON way), so a
// small reader for exactly that shape is enough here.
#include <string>
#include <vector>

#include "sim/testkit/sim_test_util.h"

namespace testkit {
namespace {

// Keeps a position in one record line and a sticky failure flag. Once ok is false, take matches
// nothing, so every later expect fails too and the caller checks ok only once at the end. s is a
// reference, so the line must outlive the cursor.
struct Cursor {
  const std::string &s;
  size_t i = 0;
  bool ok = true;

  // compare stops at the end of the string, so a word that would run past the end simply does not
  // match and nothing is consumed.
  bool take(const std::string &word) {
    if (ok && s.compare(i, word.size(), word) == 0) {
      i += word.size();
      return true;
    }
    return false;
  }
  void expect(const std::string &word) {
    if (!take(word)) ok = false;
  }
};

void put_utf8(std::string &out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads one quoted string and undoes its escapes. It stops at the first quote that is not escaped,
// and the closing expect clears ok if the line ends first.
std::string read_string(Cursor &c) {
  std::string out;
  c.expect("\"");
  while (c.ok && c.i < c.s.size() && c.s[c.i] != '"') {
    char ch = c.s[c.i++];
    if (ch != '\\') {
      out += ch;
      continue;
    }
    if (c.i >= c.s.size()) break;
    char e = c.s[c.i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        if (c.i + 4 > c.s.size()) {
          c.ok = false;
          return out;
        }
        // The next four characters are read as hex; for example "00e9" gives 0xE9, which put_utf8
        // writes as two bytes.
        put_utf8(out, static_cast<unsigned>(std::stoul(c.s.substr(c.i, 4), nullptr, 16)));
        c.i += 4;
        break;
      default: out += e;  // \" \\ \/
    }
  }
  c.expect("\"");
  return out;
}

// Any word other than true or false clears ok and yields false.
bool read_bool(Cursor &c) {
  if (c.take("true")) return true;
  c.expect("false");
  return false;
}

}  // namespace

// Each output line is one record whose fields must come in exactly this order. sim_admin has
// already dropped the final newline, and empty output gives no records. One bad line fails the
// test and discards every record, including those already read.
std::vector<ScriptCall> script_calls(const SimServer &sim) {
  std::vector<ScriptCall> calls;
  std::string text = sim_admin(sim, "calls");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    Cursor c{line};
    ScriptCall call;
    c.expect("{\"args\":[");
    // take("]") ends the list, which also covers an empty list; a comma is required before every
    // element except the first.
    while (c.ok && !c.take("]")) {
      if (!call.args.empty()) c.expect(",");
      call.args.push_back(read_string(c));
    }
    c.expect(",\"vmgospasswd\":");
    call.vmgospasswd = read_bool(c);
    c.expect(",\"vmpasswd\":");
    call.vmpasswd = read_bool(c);
    c.expect(",\"vmpasswd_matches\":");
    call.vmpasswd_matches = read_bool(c);
    c.expect("}");
    // The position must also be at the very end, so trailing text after the closing brace makes
    // the line unreadable.
    if (!c.ok || c.i != line.size()) {
      ADD_FAILURE() << "unreadable call record line: " << line;
      return {};
    }
    calls.push_back(call);
  }
  return calls;
}

}  // namespace testkit
