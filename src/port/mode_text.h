// Parser for line mode texts of the form "baud,parity,data,stop", for
// example "9600,n,8,1". Fields may be left off from the right.
#pragma once

#include <cstdint>

namespace kavro::port {

enum class StopBits : uint8_t { One, OneAndHalf, Two };

struct LineSettings {
  uint32_t baud;
  char parity; // 'n', 'e', 'o', 'm' or 's'
  uint8_t data_bits;
  StopBits stop_bits;
};

// Overwrites the fields the text names and leaves the others as they are.
// Returns false, with settings unchanged, for a malformed text.
bool ParseModeText(const char *text, LineSettings &settings);

} // namespace kavro::port
