// Feeds arbitrary texts to the line mode parser. Checks: no crash, a
// rejected text leaves the settings alone, an accepted one gives fields in
// range, and writing them back out parses to the same settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/mode_text.h"

using kavro::port::LineSettings;
using kavro::port::StopBits;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size); // may hold NULs
  const LineSettings start{4800, 'e', 7, StopBits::Two};
  LineSettings s = start;
  if (!kavro::port::ParseModeText(text.c_str(), s)) {
    if (std::memcmp(&s, &start, sizeof s) != 0) std::abort();
    return 0;
  }
  if (s.baud == 0 || s.baud > 9999999 || !std::strchr("neoms", s.parity) || s.data_bits < 5 ||
      s.data_bits > 8)
    std::abort();
  const char *stop = s.stop_bits == StopBits::One   ? "1"
                     : s.stop_bits == StopBits::Two ? "2"
                                                    : "1.5";
  char again[64];
  std::snprintf(again, sizeof again, "%u,%c,%u,%s", s.baud, s.parity, s.data_bits, stop);
  LineSettings t{};
  if (!kavro::port::ParseModeText(again, t) || t.baud != s.baud || t.parity != s.parity ||
      t.data_bits != s.data_bits || t.stop_bits != s.stop_bits)
    std::abort();
  return 0;
}
