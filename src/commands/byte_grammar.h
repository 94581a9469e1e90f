// How a person writes one byte, wherever a byte is typed: the tool's
// parameter bytes, the simulated unit's faults, the service's profiles and
// the text parameters of its messages, the panel's fields. The unit's
// parameters are ASCII characters ('0' to '9' and the like), so a bare
// character means itself: 1 is 0x31. The forms are published as regular
// expressions in the catalogue's JSON and the service's capabilities, each
// matched against the whole text (ECMAScript's test with its ^ and $;
// Python's re.fullmatch, as its $ also matches before a final newline); the
// parser here runs the same table, so no front end keeps a copy.
// Header-only, for the programs around the library (the library itself
// takes bytes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace kavro::commands {

enum class ByteValue : uint8_t {
  Character, // the captured character's code
  Hex,       // the captured one or two hex digits
};

struct ByteForm {
  const char *name;    // "character"
  const char *pattern; // anchored, one capture group
  ByteValue value;
  const char *example; // "1" (0x31)
};

// One printable ASCII character (space to '~'), the same quoted, or 0x and
// one or two hex digits. Nothing else: no decimal numbers (49 would be
// ambiguous beside 1), no other bytes as themselves (use 0x).
inline constexpr ByteForm kByteForms[] = {
    {"character", "^([ -~])$", ByteValue::Character, "1"},
    {"quoted", "^'([ -~])'$", ByteValue::Character, "'1'"},
    {"hex", "^0[xX]([0-9A-Fa-f]{1,2})$", ByteValue::Hex, "0x31"},
};

// The same in words, for help texts, manual pages and refusals.
inline constexpr char kByteGrammar[] =
    "a byte is one character (1 is the character '1', 0x31; E is 0x45), a quoted character "
    "('1'), or 0x and one or two hex digits (0x31, 0x01)";

// A byte in that grammar, or nullopt.
inline std::optional<uint8_t> ParseByte(std::string_view text) {
  static const std::array<std::regex, std::size(kByteForms)> compiled = [] {
    std::array<std::regex, std::size(kByteForms)> all;
    for (size_t i = 0; i < all.size(); ++i)
      all[i] = std::regex(kByteForms[i].pattern, std::regex::ECMAScript);
    return all;
  }();
  const std::string s(text);
  for (size_t i = 0; i < std::size(kByteForms); ++i) {
    std::smatch m;
    if (!std::regex_match(s, m, compiled[i])) continue;
    const std::string got = m[1].str();
    if (kByteForms[i].value == ByteValue::Character) return static_cast<uint8_t>(got[0]);
    return static_cast<uint8_t>(std::stoul(got, nullptr, 16));
  }
  return std::nullopt;
}

} // namespace kavro::commands
