// The line rates as people write them, for the programs around the library
// (the tool, the simulated unit, the service): "9600" read back into a rate,
// and the list "1200, 2400, 4800, 9600, 19200, 38400" that help texts and
// refusals show. Header-only; the library itself takes rates as numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port/supported_rates.h"

namespace kavro::port {

// "1200, 2400, ..., 38400".
inline std::string RateListText() {
  std::string all;
  for (const SupportedRate &r : kSupportedRates)
    all += (all.empty() ? "" : ", ") + std::to_string(r.baud);
  return all;
}

// A rate written in decimal digits ("9600"), when the unit speaks it.
inline const SupportedRate *ParseRateText(std::string_view text) {
  for (const SupportedRate &r : kSupportedRates)
    if (text == std::to_string(r.baud)) return &r;
  return nullptr;
}

} // namespace kavro::port
