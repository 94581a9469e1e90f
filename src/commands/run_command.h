// The one flow every unit command follows: check the arguments, build and
// trace the frame, send it, run the reply exchange, turn the reply into a
// result and hand back any data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/port.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"

namespace kavro::commands {

struct CommandDescription {
  // The address argument; checked (0 to 15) unless the frame goes to the
  // broadcast field and the command takes no address.
  uint8_t address;
  bool check_address;
  // False when another argument of the command is out of range.
  bool arguments_valid;
  bool broadcast;
  uint8_t text[protocol::kMaxCommandText];
  size_t text_len;
  protocol::ReplyTiming timing;
  size_t reply_capacity; // 20 or 40
  size_t code_offset;    // code byte of a negative reply: 9, or 10
  size_t trace_capacity; // the caller's documented trace buffer size
  // What a positive reply hands back to the output area.
  enum class HandBack { Nothing, Bytes, DecodedAddress } hand_back;
  size_t hand_back_len; // for Bytes: bytes copied from reply offset 9
};

constexpr size_t kShortReplyArea = 20;
constexpr size_t kLongReplyArea = 40;
constexpr size_t kMaxReplyArea = kLongReplyArea;

int RunCommand(port::Handle h, const CommandDescription &cmd, uint8_t *out, char *trace);

} // namespace kavro::commands
