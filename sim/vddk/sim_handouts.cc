#include "sim/vddk/sim_handouts.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "sim/vddk/sim_state.h"

namespace {

struct handout_book {
  std::map<const void *, sim_handout> live;  // handed out, not yet released
  std::set<const void *> released;           // released, address not reused since
  sim_misuse counts;                         // double and wrong releases so far
  std::string root;                          // where the usage line goes
  bool dirty = false;                        // activity since the last line
};

// Made on first use and kept until the library leaves the process, so that
// calls from other libraries' static destructors still find it; what the
// caller never released is only then left unreachable, for the leak
// checker to report.
handout_book *g_book = nullptr;

handout_book &book() {
  if (!g_book) g_book = new handout_book;
  return *g_book;
}

// The last line, for a process that never shut the library down.
__attribute__((destructor)) void write_at_unload() {
  if (!g_book) return;
  if (g_book->dirty) sim_handout_write("unload");
  delete g_book;
  g_book = nullptr;
}

}  // namespace

void sim_handout_add(const void *p, sim_handout kind) {
  handout_book &b = book();
  b.live[p] = kind;
  b.released.erase(p);
  b.dirty = true;
}

bool sim_handout_release(const void *p, sim_handout kind) {
  if (!p) return false;
  handout_book &b = book();
  b.dirty = true;
  auto it = b.live.find(p);
  if (it != b.live.end() && it->second == kind) {
    b.live.erase(it);
    b.released.insert(p);
    return true;
  }
  if (it == b.live.end() && b.released.count(p))
    b.counts.double_release++;
  else
    b.counts.wrong_release++;
  return false;
}

sim_misuse sim_handout_counts() {
  sim_misuse m = book().counts;
  m.outstanding = book().live.size();
  return m;
}

void sim_handout_set_root(const std::string &root) {
  if (!root.empty()) book().root = root;
}

void sim_handout_write(const char *at) {
  handout_book &b = book();
  b.dirty = false;
  if (b.root.empty()) return;
  sim_misuse m = sim_handout_counts();
  char line[256];
  snprintf(line, sizeof line,
           "pid=%ld at=%s double_release=%llu wrong_release=%llu outstanding=%llu\n",
           static_cast<long>(getpid()), at, static_cast<unsigned long long>(m.double_release),
           static_cast<unsigned long long>(m.wrong_release),
           static_cast<unsigned long long>(m.outstanding));
  sim_append_line(b.root + "/vddk-usage.log", line);
}
