// Scripted misbehaviour of the simulated unit: one Fault for one exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "model.h"

namespace kavro::sim {

// What to do differently in one exchange. A default Fault is a normal exchange.
struct Fault {
  enum class Ack { Normal, Nak, Silent } ack = Ack::Normal;
  enum class HangUp { Never, OnCommand, AfterAck, AfterEnq } hang_up = HangUp::Never;
  int ack_delay_ms = 0;
  int reply_delay_ms = 0;
  Bytes junk_after_ack;
  bool bad_bcc = false;
  std::optional<uint8_t> echo_letter;
  int surplus = 0;  // extra bytes after the reply frame
  int truncate = 0; // bytes left off the end of the reply frame
  std::optional<std::array<uint8_t, 2>> length_digits;
  std::optional<Bytes> raw_reply; // sent instead of the reply frame
  std::optional<uint8_t> negative_code;
  // Every unit on the line that hears the frame answers at once.
  bool collision = false;
  // Before answering, the card is moved here (a person inserting or taking it).
  std::optional<CardPosition> card;
};

// Parses a fault description such as "nak", "ack-delay=300 junk=4142" or
// "raw=02303030340350410322". Returns false with a message on bad text.
bool ParseFault(const std::string &text, Fault &fault, std::string &error);
// Words the parser takes, one line each with its meaning.
std::string FaultHelp();
// "none", "front", "inside", "captured".
std::optional<CardPosition> ParseCardPosition(const std::string &word);

// The reply frame as the fault sends it: a wrong length field or echo (the
// block check made right again), a wrong block check, bytes left off the
// end, bytes added after it.
Bytes ApplyToReply(const Fault &fault, Bytes frame);

} // namespace kavro::sim
