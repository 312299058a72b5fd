// What the stand-in library hands out for the caller to release (info
// records and error texts), and how the caller released it. A record or
// text released twice, released through the other kind's call, or still
// outstanding when the library is shut down is counted, and the counts go
// to ROOT/vddk-usage.log as one line per shut-down:
//   pid=N at=exit double_release=N wrong_release=N outstanding=N
// ("at=unload" for a last line written when the library leaves the
// process with activity after its last shut-down).
#pragma once

#include <cstdint>
#include <string>

enum class sim_handout { info, error_text };

struct sim_misuse {
  uint64_t double_release = 0;  // released after its release
  uint64_t wrong_release = 0;   // through the other call, or never handed out
  uint64_t outstanding = 0;     // handed out and not yet released
};

// Records P as handed out (P not null).
void sim_handout_add(const void *p, sim_handout kind);

// True when P may be released as KIND now; otherwise the misuse is counted
// and P must be left alone. A null P is no misuse and gives false.
bool sim_handout_release(const void *p, sim_handout kind);

// The counts so far, with what is outstanding now.
sim_misuse sim_handout_counts();

// The sim root that the usage line goes to; empty until one is known.
void sim_handout_set_root(const std::string &root);

// Appends the usage line for AT ("exit" or "unload") to the sim root.
void sim_handout_write(const char *at);
