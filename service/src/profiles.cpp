#include "profiles.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "unit.h"

namespace kavrod {
namespace {

constexpr const char *kMediaWords[] = {"present", "notPresent", "entering", "jammed"};

bool IsMediaWord(const std::string &w) {
  for (const char *m : kMediaWords)
    if (w == m) return true;
  return false;
}

// The built-in simulated unit: the first state byte is its card position,
// the sixth the captured count as a digit.
Profile SimProfile() {
  using kavro::sim::CardPosition;
  Profile p;
  p.name = kSimProfile;
  p.media_byte = 0;
  p.media = {{static_cast<uint8_t>(CardPosition::None), "notPresent"},
             {static_cast<uint8_t>(CardPosition::Front), "entering"},
             {static_cast<uint8_t>(CardPosition::Inside), "present"},
             {static_cast<uint8_t>(CardPosition::Captured), "notPresent"}};
  p.bin_count_byte = 5;
  return p;
}

bool ByteIndex(const nlohmann::json &j, const char *field, size_t &out, std::string &error) {
  if (!j.is_number_unsigned() || j.get<uint64_t>() > 5) {
    error = std::string(field) + " must be a state byte index 0 to 5";
    return false;
  }
  out = j.get<size_t>();
  return true;
}

} // namespace

std::map<std::string, Profile> BuiltinProfiles() { return {{kSimProfile, SimProfile()}}; }

DecodedState Decode(const Profile *profile, const std::vector<uint8_t> &state) {
  DecodedState d;
  if (profile == nullptr) return d;
  if (profile->media_byte < state.size()) {
    const auto it = profile->media.find(state[profile->media_byte]);
    if (it != profile->media.end()) d.media = it->second;
  }
  if (profile->bin_count_byte && *profile->bin_count_byte < state.size()) {
    const uint8_t b = state[*profile->bin_count_byte];
    if (b >= '0' && b <= '9') d.bin_count = b - '0';
  }
  return d;
}

bool ParseProfile(const std::string &name, const nlohmann::json &j, Profile &out,
                  std::string &error) {
  const std::string where = "profiles." + name + ": ";
  if (!j.is_object()) {
    error = where + "must be an object";
    return false;
  }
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
    } else if (key == "media") {
      if (!value.is_object()) {
        error = where + "media must be an object of byte value to media word";
        return false;
      }
      for (const auto &[byte_text, word] : value.items()) {
        int byte = -1;
        if (byte_text.size() == 1) {
          byte = static_cast<unsigned char>(byte_text[0]);
        } else if (byte_text.size() == 4 && byte_text[0] == '0' && byte_text[1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(byte_text[2])) &&
                   std::isxdigit(static_cast<unsigned char>(byte_text[3]))) {
          byte = std::stoi(byte_text.substr(2), nullptr, 16);
        }
        if (byte < 0 || byte > 255) {
          error = where + "media key '" + byte_text +
                  "' must be one character or a hex byte such as 0x41";
          return false;
        }
        if (!word.is_string() || !IsMediaWord(word.get<std::string>())) {
          error = where + "media words are present, notPresent, entering and jammed";
          return false;
        }
        p.media[static_cast<uint8_t>(byte)] = word.get<std::string>();
      }
    } else {
      error = where + "unknown field '" + key + "'";
      return false;
    }
  }
  out = std::move(p);
  return true;
}

} // namespace kavrod
