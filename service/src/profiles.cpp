/*
 * Turns a unit's raw state bytes and negative code bytes into words, guided by a profile that is
 * either built in or read from JSON. ParseProfile checks every field against fixed word lists and
 * index limits, so the lookups need no checks of the profile's own values. Decode and CodeWord
 * then only look bytes up: a null profile, a short state or an unlisted byte gives the "unknown"
 * default, no count or nullptr, not an error.
 */
#include "profiles.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "commands/byte_grammar.h"
#include "model.h"

namespace kavrod {
namespace {

using Words = std::vector<std::string>;

const Words kMediaWords = {"present", "notPresent", "entering", "jammed"};
const Words kCodeWords = {code_word::kNoMedia, code_word::kMediaJam, code_word::kShutterFail,
                          code_word::kBinFull, code_word::kOccupied, code_word::kMediaRetained,
                          code_word::kDisabled};

// "a, b and c".
std::string Listed(const Words &words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  return out;
}

// A key of "media" or "codes": a byte as every front end types one ("E", "'E'", "0x45").
bool ByteKey(const std::string &text, uint8_t &out) {
  // On failure out keeps its value, so callers must test the result before using it.
  const std::optional<uint8_t> b = kavro::commands::ParseByte(text);
  if (b) out = *b;
  return b.has_value();
}

// Reads a map of byte keys to words of one list.
bool ByteWords(const nlohmann::json &j, const char *field, const Words &words,
               std::map<uint8_t, std::string> &out, std::string &error) {
  if (!j.is_object()) {
    error = std::string(field) + " must be an object of byte value to word";
    return false;
  }
  // Entries go into out as they are read, so a failure leaves it partly filled; ParseProfile
  // passes maps of a local profile that it then discards. Two spellings of one byte share an entry
  // and the later one visited wins: the JSON object iterates in key order, so "0x45" comes before
  // "E" and the word under "E" stays.
  for (const auto &[byte_text, word] : j.items()) {
    uint8_t byte = 0;
    if (!ByteKey(byte_text, byte)) {
      error = std::string(field) + " key '" + byte_text +
              "' is not a byte: " + kavro::commands::kByteGrammar;
      return false;
    }
    // The type test must come first: get<std::string>() throws on a value that is not a string.
    if (!word.is_string() ||
        std::find(words.begin(), words.end(), word.get<std::string>()) == words.end()) {
      error = std::string(field) + " words are " + Listed(words);
      return false;
    }
    out[byte] = word.get<std::string>();
  }
  return true;
}

// The built-in simulated unit: the first state byte is its card position,
// the sixth the captured count as a digit.
Profile SimProfile() {
  using kavro::sim::CardPosition;
  Profile p;
  p.name = kSimProfile;
  p.media_byte = 0;
  // Both None and Captured give "notPresent". With "entering" for Front, that makes SeesCardTaken
  // true for this profile.
  p.media = {{static_cast<uint8_t>(CardPosition::None), "notPresent"},
             {static_cast<uint8_t>(CardPosition::Front), "entering"},
             {static_cast<uint8_t>(CardPosition::Inside), "present"},
             {static_cast<uint8_t>(CardPosition::Captured), "notPresent"}};
  p.bin_count_byte = 5;
  // Disabled, no card, and the refusals of a parameter (X) or a command
  // (U), which mean nothing the card commands report.
  p.codes = {{kavro::sim::kCodeDisabled, code_word::kDisabled},
             {kavro::sim::kCodeNoCard, code_word::kNoMedia}};
  return p;
}

bool ByteIndex(const nlohmann::json &j, const char *field, size_t &out, std::string &error) {
  // The unsigned test refuses -1, 5.0 and "5" alike. Comparing as 64 bits before the conversion to
  // size_t keeps a huge number from being narrowed into range.
  if (!j.is_number_unsigned() || j.get<uint64_t>() > 5) {
    error = std::string(field) + " must be a state byte index 0 to 5";
    return false;
  }
  out = j.get<size_t>();
  return true;
}

} // namespace

bool SeesCardTaken(const Profile &profile) {
  bool at_exit = false, none = false;
  for (const auto &[byte, word] : profile.media) {
    (void)byte;
    at_exit = at_exit || word == "entering";
    none = none || word == "notPresent";
  }
  return at_exit && none;
}

const char *CodeWord(const Profile *profile, uint8_t code) {
  if (profile == nullptr) return nullptr;
  const auto it = profile->codes.find(code);
  // The pointer refers to text inside the profile's map, so it is valid only while that profile
  // lives and its codes stay unchanged.
  return it == profile->codes.end() ? nullptr : it->second.c_str();
}

std::map<std::string, Profile> BuiltinProfiles() { return {{kSimProfile, SimProfile()}}; }

DecodedState Decode(const Profile *profile, const std::vector<uint8_t> &state) {
  DecodedState d;
  if (profile == nullptr) return d;
  // Profiles allow index 5, but the state passed in may be shorter or empty; media then stays
  // "unknown".
  if (profile->media_byte < state.size()) {
    const auto it = profile->media.find(state[profile->media_byte]);
    if (it != profile->media.end()) d.media = it->second;
  }
  if (profile->bin_count_byte && *profile->bin_count_byte < state.size()) {
    const uint8_t b = state[*profile->bin_count_byte];
    // Only ASCII digits count: '7' (0x37) minus '0' (0x30) gives 7. For another byte bin_count
    // stays empty, which differs from a count of 0.
    if (b >= '0' && b <= '9') d.bin_count = b - '0';
  }
  return d;
}

const std::vector<std::string> &MediaWords() { return kMediaWords; }

bool ParseProfile(const std::string &name, const nlohmann::json &j, Profile &out,
                  std::string &error) {
  const std::string where = "profiles." + name + ": ";
  if (!j.is_object()) {
    error = where + "must be an object";
    return false;
  }
  // Built aside and moved to out only at the end, so a refused profile leaves out untouched. No
  // field is required: {} gives media byte 0 with empty maps, which decodes to "unknown".
  Profile p;
  p.name = name;
  for (const auto &[key, value] : j.items()) {
    std::string e;
    if (key == "mediaByte") {
      if (!ByteIndex(value, "mediaByte", p.media_byte, e)) {
        error = where + e;
        return false;
      }
    } else if (key == "binCountByte") {
      size_t index = 0;
      if (!ByteIndex(value, "binCountByte", index, e)) {
        error = where + e;
        return false;
      }
      p.bin_count_byte = index;
    } else if (key == "media" || key == "codes") {
      const bool media = key == "media";
      if (!(media ? ByteWords(value, "media", kMediaWords, p.media, e)
                  : ByteWords(value, "codes", kCodeWords, p.codes, e))) {
        error = where + e;
        return false;
      }
    } else {
      // An unknown key is an error, so a misspelt field is reported rather than silently left at
      // its default.
      error = where + "unknown field '" + key + "'";
      return false;
    }
  }
  out = std::move(p);
  return true;
}

} // namespace kavrod
