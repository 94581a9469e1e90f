/*
 * Splits a mode text at its commas into at most four fields, then hands each present field to the
 * checker for its position. Each checker writes its output only once the field has passed.
 * ParseModeText collects the results in a copy and stores it only when all have passed, so a late
 * error leaves no partial change.
 */
#include "port/mode_text.h"

#include <cstddef>
#include <cstring>

namespace kavro::port {

namespace {

// One comma-separated field: [begin, end).
struct Field {
  // Points into the caller's text with no terminator of its own, so comparisons need len.
  const char *begin;
  size_t len;
  bool Is(const char *s) const { return std::strlen(s) == len && std::memcmp(begin, s, len) == 0; }
};

bool ParseBaud(Field f, uint32_t &baud) {
  // Seven digits reach at most 9999999, so the sum below cannot overflow 32 bits.
  if (f.len == 0 || f.len > 7) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < f.len; ++i) {
    if (f.begin[i] < '0' || f.begin[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(f.begin[i] - '0');
  }
  if (value == 0) return false;
  baud = value;
  return true;
}

bool ParseParity(Field f, char &parity) {
  if (f.len != 1) return false;
  const char c = static_cast<char>(f.begin[0] | 0x20); // either case
  // Setting 0x20 means c is never NUL, which strchr would otherwise match at the string's end.
  if (std::strchr("neoms", c) == nullptr) return false;
  parity = c;
  return true;
}

bool ParseDataBits(Field f, uint8_t &bits) {
  if (f.len != 1 || f.begin[0] < '5' || f.begin[0] > '8') return false;
  bits = static_cast<uint8_t>(f.begin[0] - '0');
  return true;
}

bool ParseStopBits(Field f, StopBits &stop) {
  if (f.Is("1"))
    stop = StopBits::One;
  else if (f.Is("1.5"))
    stop = StopBits::OneAndHalf;
  else if (f.Is("2"))
    stop = StopBits::Two;
  else
    return false;
  return true;
}

} // namespace

bool ParseModeText(const char *text, LineSettings &settings) {
  if (text == nullptr) return false;
  Field fields[4];
  size_t count = 0;
  const char *at = text;
  for (;;) {
    // A trailing comma counts as one more, empty field: "9600,n,8,1," fails here.
    if (count == 4) return false; // more than four fields
    const char *comma = std::strchr(at, ',');
    const size_t len = comma ? static_cast<size_t>(comma - at) : std::strlen(at);
    fields[count++] = Field{at, len};
    if (!comma) break;
    at = comma + 1;
  }
  LineSettings parsed = settings;
  if (!ParseBaud(fields[0], parsed.baud)) return false;
  if (count > 1 && !ParseParity(fields[1], parsed.parity)) return false;
  if (count > 2 && !ParseDataBits(fields[2], parsed.data_bits)) return false;
  if (count > 3 && !ParseStopBits(fields[3], parsed.stop_bits)) return false;
  settings = parsed;
  return true;
}

} // namespace kavro::port
