// The Windows test programs' tally: every check counts, a failed one says
// what failed, and the program ends with the line "N passed, M failed".
#pragma once

#include <cstdio>
#include <string>

namespace kavro::wintest {

inline int g_passed = 0;
inline int g_failed = 0;

inline void Check(bool ok, const std::string &what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// Prints the tally line; the program's exit status.
inline int Tally() {
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

} // namespace kavro::wintest
