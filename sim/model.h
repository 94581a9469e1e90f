// The simulated unit's model: what it holds, how each command changes it,
// what it answers, and how it describes its own state bytes. The codes and
// the state layout are this simulator's convention, not a real unit's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::sim {

using Bytes = std::vector<uint8_t>;

// Where the card is. The values are the first state byte.
enum class CardPosition : uint8_t { None = '0', Front = '1', Inside = '2', Captured = '3' };

// Code bytes of the simulator's negative replies.
constexpr uint8_t kNegativeStatus = 'N';
constexpr uint8_t kCodeDisabled = 'D'; // 0x44: card command while disabled
constexpr uint8_t kCodeNoCard = 'E';   // 0x45: no card where the command needs one
constexpr uint8_t kCodeBadParam = 'X'; // 0x58: parameter byte out of range
constexpr uint8_t kCodeUnknown = 'U';  // 0x55: unknown command letters

// Identification sent in a positive reset reply: 16 bytes.
constexpr char kIdentification[] = "KAVRO-SIM  V1.00";

struct Model {
  uint8_t address = 0;      // 0 to 15
  uint8_t rate_digit = '3'; // the rate digit of the unit's line rate (9600)
  bool enabled = false;
  uint8_t auto_eject_time = '0';
  uint8_t termination_pos = '0';
  CardPosition card = CardPosition::Front;
  uint8_t captured_count = 0;
  uint8_t init_params[2] = {0, 0};
};

// The six state bytes the unit reports for its model.
std::array<uint8_t, 6> StateBytes(const Model &m);
// Those six bytes in words: "card at the front, enabled, auto-eject time
// '0', termination position '0', 9600 baud, 0 captured".
std::string DescribeState(const uint8_t state[6]);
// The meaning of one of the codes above, or nullptr.
const char *CodeMeaning(int code);

// What the unit answers to one command text (letters and parameters).
struct Answer {
  bool positive = true;
  uint8_t code = 0; // of a negative answer
  Bytes data;       // of a positive answer
  Model after;      // the model once a positive answer is given
  // Set by the address commands: the unit takes this address once its
  // reply has gone out (it answers from its old address).
  std::optional<uint8_t> new_address;
};

// What a person at the slot does; each returns whether the model changed.
// A card goes in (to the front) only while the path holds none: a second
// card does not fit. Only a card waiting at the front can be taken.
bool PutCardInSlot(Model &m);
bool TakeCardFromSlot(Model &m);

// Applies the command text to the model; `before` is not changed.
Answer Apply(const Model &before, const Bytes &text);
// A negative answer with this code, whatever the command.
Answer Refusal(const Model &before, uint8_t code);
// The reply frame's text for an answer: status, the command's first three
// bytes, then the data or the code byte.
Bytes ReplyText(const Answer &answer, const Bytes &command_text);

} // namespace kavro::sim
