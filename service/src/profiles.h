// State decoding profiles: how a unit model's six state bytes map to the
// card's whereabouts and the bin count, and what its negative code bytes
// mean. The library leaves both uninterpreted; without a profile the media
// stays "unknown" and a code byte means nothing in particular.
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
  std::map<uint8_t, std::string> codes; // negative code byte -> code word
};

// What a unit's negative code byte means, in the words a profile's "codes"
// take. The standard card commands turn them into their own errorCode.
namespace code_word {
inline constexpr char kNoMedia[] = "noMedia";             // no card where the command needs one
inline constexpr char kMediaJam[] = "mediaJam";           // the card is stuck
inline constexpr char kShutterFail[] = "shutterFail";     // the slot's shutter failed
inline constexpr char kBinFull[] = "binFull";             // the capture bin is full
inline constexpr char kOccupied[] = "occupied";           // a card is already where it should go
inline constexpr char kMediaRetained[] = "mediaRetained"; // the unit kept the card
inline constexpr char kDisabled[] = "disabled";           // the unit takes no card commands now
} // namespace code_word

// The card can be seen leaving the exit: the profile tells a card at the
// exit from no card.
bool SeesCardTaken(const Profile &profile);

// The words a profile's "media" may give, in this order; "unknown" aside.
const std::vector<std::string> &MediaWords();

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

// The code word a profile gives a negative code byte, or nullptr.
const char *CodeWord(const Profile *profile, uint8_t code);

// Reads a profile from its JSON form:
//   {"mediaByte": 0, "media": {"0": "notPresent", ...}, "binCountByte": 5,
//    "codes": {"E": "noMedia", ...}}
// where the keys of "media" and "codes" are byte values as one character
// ("0") or in hex ("0x30"). Returns false with an error message on bad input.
bool ParseProfile(const std::string &name, const nlohmann::json &j, Profile &out,
                  std::string &error);

} // namespace kavrod
