// Bytes as text for people and for test tables, and back: the one hex
// formatter and parser of the tool, the simulated unit and the tests (a
// single typed byte is read by commands/byte_grammar.h).
// Header-only, for the programs around the library (not the library itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::hex {

using Bytes = std::vector<uint8_t>;

// Two upper-case digits a byte, `between` between bytes: "02 30 30".
inline std::string Format(const uint8_t *bytes, size_t count, std::string_view between = " ") {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(count * (2 + between.size()));
  for (size_t i = 0; i < count; ++i) {
    if (i) s += between;
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0x0F];
  }
  return s;
}
inline std::string Format(const Bytes &bytes, std::string_view between = " ") {
  return Format(bytes.data(), bytes.size(), between);
}

// One byte in hex as a person writes it: "0x45".
inline std::string HexByte(uint8_t b) { return "0x" + Format(&b, 1); }

// A byte in the typed byte's shortest readable form: 'E' for a printable
// character, otherwise 0x45.
inline std::string ByteText(uint8_t b) {
  if (b >= 0x20 && b < 0x7F) return std::string("'") + static_cast<char>(b) + "'";
  return HexByte(b);
}

// Bytes as text, '.' for each byte that is not printable ASCII.
inline std::string PrintableText(const Bytes &bytes) {
  std::string s;
  for (uint8_t b : bytes)
    s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return s;
}

inline int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits in either case, optionally with ' ', ':' or '-'
// between bytes ("0230", "02 30", "02:30"). Empty text gives no bytes;
// anything else, or a lone digit, gives nullopt.
inline std::optional<Bytes> Parse(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == ':' || c == '-') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const int hi = DigitValue(c), lo = DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

} // namespace kavro::hex
