// The six line rates the unit speaks: the mode text the open operation
// applies and the rate digit the baud command sends.
#pragma once

#include <cstdint>

namespace kavro::port {

struct SupportedRate {
  uint32_t baud;
  const char *mode;
  uint8_t digit;
};

constexpr SupportedRate kSupportedRates[] = {
    {1200, "1200,n,8,1", '0'},   {2400, "2400,n,8,1", '1'},   {4800, "4800,n,8,1", '2'},
    {9600, "9600,n,8,1", '3'},   {19200, "19200,n,8,1", '4'}, {38400, "38400,n,8,1", '5'},
};

constexpr uint32_t kDefaultBaud = 9600;

// The entry for baud, or nullptr when the unit does not support it.
constexpr const SupportedRate *FindSupportedRate(uint32_t baud) {
  for (const SupportedRate &r : kSupportedRates) {
    if (r.baud == baud) return &r;
  }
  return nullptr;
}

} // namespace kavro::port
