// The tests' own picture of a trace line, written independently of the
// library's trace writer so that a fault in one shows against the other:
// the tag, "XX " for each byte, "\r\n".
#pragma once

#include <string>
#include <string_view>

#include "protocol/hex_text.h"

namespace kavro::expected {

inline std::string TraceLine(std::string_view tag, const hex::Bytes &bytes) {
  return std::string(tag) + hex::Format(bytes) + (bytes.empty() ? "" : " ") + "\r\n";
}

} // namespace kavro::expected
