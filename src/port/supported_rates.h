// The six line rates the unit speaks: the mode text the open operation
// applies and the rate digit the baud command sends.
#pragma once

#include <cstdint>

namespace kavro::port {

struct SupportedRate {
  const char *mode;
  uint32_t baud;
  uint8_t digit;
};

constexpr SupportedRate kSupportedRates[] = {
    {"1200,n,8,1", 1200, '0'}, {"2400,n,8,1", 2400, '1'},   {"4800,n,8,1", 4800, '2'},
    {"9600,n,8,1", 9600, '3'}, {"19200,n,8,1", 19200, '4'}, {"38400,n,8,1", 38400, '5'},
};

constexpr uint32_t kDefaultBaud = 9600;

// The entry for baud, or nullptr when the unit does not support it.
constexpr const SupportedRate *FindSupportedRate(uint32_t baud) {
  for (const SupportedRate &r : kSupportedRates) {
    if (r.baud == baud) return &r;
  }
  return nullptr;
}

// The entry whose rate digit this is ('3': 9600), or nullptr.
constexpr const SupportedRate *FindRateByDigit(uint8_t digit) {
  for (const SupportedRate &r : kSupportedRates) {
    if (r.digit == digit) return &r;
  }
  return nullptr;
}

} // namespace kavro::port
