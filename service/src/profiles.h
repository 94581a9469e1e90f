// State decoding profiles: how a unit model's six state bytes map to the
// card's whereabouts and the bin count. The library leaves the bytes
// uninterpreted; without a profile the media stays "unknown".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavrod {

struct Profile {
  std::string name;
  size_t media_byte = 0;
  std::map<uint8_t, std::string> media; // state byte value -> media word
  std::optional<size_t> bin_count_byte; // an ASCII digit
};

struct DecodedState {
  std::string media = "unknown";
  std::optional<int> bin_count;
};

// The profiles every configuration has: the built-in simulated unit's.
std::map<std::string, Profile> BuiltinProfiles();
inline constexpr char kSimProfile[] = "kavro-sim";
inline constexpr char kNoProfile[] = "none";

// Decodes state bytes with a profile (nullptr: no decoding).
DecodedState Decode(const Profile *profile, const std::vector<uint8_t> &state);

// Reads a profile from its JSON form:
//   {"mediaByte": 0, "media": {"0": "notPresent", ...}, "binCountByte": 5}
// where the keys of "media" are byte values as one character ("0") or in
// hex ("0x30"). Returns false with an error message on bad input.
bool ParseProfile(const std::string &name, const nlohmann::json &j, Profile &out,
                  std::string &error);

} // namespace kavrod
