/*
 * Turns a line of fault words into a Fault, and alters a finished reply frame the way that Fault
 * asks. ParseFault splits the text at whitespace and hands each value to a small parser for its
 * kind, which reports failure by returning false or an empty optional. ApplyToReply deals only
 * with the length field, echo, block check, truncation and surplus bytes; delays, hang-ups, the
 * raw reply and the card's place are just recorded in the Fault here. Nothing is shared between
 * calls.
 */
#include "fault.h"

#include <sstream>

#include "commands/byte_grammar.h"
#include "protocol/frame.h"
#include "protocol/hex_text.h"

namespace kavro::sim {

namespace {

// Digits only, so signs and spaces fail. The limit of seven characters keeps the largest value at
// 9999999, which fits an int without an overflow check; leading zeros count towards it. Also reads
// the plain counts of surplus and truncate.
bool ParseMs(const std::string &s, int &out) {
  if (s.empty() || s.size() > 7) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool ParseBytes(const std::string &s, Bytes &out) {
  const std::optional<Bytes> b = hex::Parse(s);
  // An empty value is refused too, so "junk=" or a bare "raw" is an error rather than a fault that
  // sends nothing.
  if (!b || b->empty()) return false;
  out = *b;
  return true;
}

bool ParseOneByte(const std::string &s, std::optional<uint8_t> &out) {
  out = commands::ParseByte(s);
  return out.has_value();
}

} // namespace

std::optional<CardPosition> ParseCardPosition(const std::string &word) {
  if (word == "none") return CardPosition::None;
  if (word == "front") return CardPosition::Front;
  if (word == "inside") return CardPosition::Inside;
  if (word == "captured") return CardPosition::Captured;
  return std::nullopt;
}

std::string FaultHelp() {
  return std::string(
             "nak               answer NAK instead of ACK\n"
             "silent            give no answer at all\n"
             "ack-delay=MS      wait MS ms before the ACK\n"
             "reply-delay=MS    wait MS ms after the ENQ before the reply\n"
             "junk=HEX          send these bytes right after the ACK\n"
             "bad-bcc           send the reply with a wrong block check\n"
             "echo=BYTE         put BYTE where the command letter is echoed\n"
             "surplus=N         send N extra bytes after the reply\n"
             "truncate=N        leave N bytes off the end of the reply\n"
             "length=HEX        two bytes sent as the reply's length field, e.g. 3A30\n"
             "raw=HEX           send these bytes as the whole reply\n"
             "negative=BYTE     answer negatively with code byte BYTE\n"
             "hangup[=WHEN]     close the line on the command, after the ACK or after the ENQ\n"
             "                  (WHEN: command, ack, enq; default enq)\n"
             "collision         every unit on the line that hears the frame answers at once\n"
             "card=WHERE        first put the card there, as a person would (none, front, inside,\n"
             "                  captured)\n"
             "BYTE: ") +
         commands::kByteGrammar + "\n";
}

// Works on a local Fault and copies it out only at the end, so on failure the caller's fault is
// untouched, even where a field parser has already stored a value. Words combine; when two set the
// same field, the later one wins.
bool ParseFault(const std::string &text, Fault &fault, std::string &error) {
  Fault f;
  std::istringstream words(text);
  std::string word;
  bool any = false;
  while (words >> word) {
    any = true;
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    bool ok = true;
    // Changes nothing but still counts as a word, so a script line holding just "none" queues one
    // normal exchange, while blank text is refused below.
    if (key == "none" || key == "ok") {
    } else if (key == "nak") {
      f.ack = Fault::Ack::Nak;
    } else if (key == "silent") {
      f.ack = Fault::Ack::Silent;
    } else if (key == "ack-delay") {
      ok = ParseMs(value, f.ack_delay_ms);
    } else if (key == "reply-delay") {
      ok = ParseMs(value, f.reply_delay_ms);
    } else if (key == "junk") {
      ok = ParseBytes(value, f.junk_after_ack);
    } else if (key == "bad-bcc") {
      f.bad_bcc = true;
    } else if (key == "echo") {
      ok = ParseOneByte(value, f.echo_letter);
    } else if (key == "surplus") {
      ok = ParseMs(value, f.surplus) && f.surplus <= 64;
    } else if (key == "truncate") {
      ok = ParseMs(value, f.truncate);
    } else if (key == "length") {
      Bytes b;
      ok = ParseBytes(value, b) && b.size() == 2;
      if (ok) f.length_digits = std::array<uint8_t, 2>{b[0], b[1]};
    } else if (key == "raw") {
      Bytes b;
      ok = ParseBytes(value, b);
      f.raw_reply = b;
    } else if (key == "negative") {
      ok = ParseOneByte(value, f.negative_code);
    } else if (key == "hangup") {
      if (value.empty() || value == "enq")
        f.hang_up = Fault::HangUp::AfterEnq;
      else if (value == "ack")
        f.hang_up = Fault::HangUp::AfterAck;
      else if (value == "command")
        f.hang_up = Fault::HangUp::OnCommand;
      else
        ok = false;
    } else if (key == "collision") {
      f.collision = true;
    } else if (key == "card") {
      f.card = ParseCardPosition(value);
      ok = f.card.has_value();
    } else {
      error = "unknown fault '" + key + "'";
      return false;
    }
    if (!ok) {
      error = "bad value in '" + word + "'";
      return false;
    }
  }
  if (!any) {
    error = "empty fault";
    return false;
  }
  fault = f;
  return true;
}

// Needs a whole frame ending in its block check, since fields are written by position. The order
// matters: the check is recomputed after the field edits and spoiled only afterwards, or the
// recomputation would undo bad-bcc. Cutting precedes adding: 10 bytes with truncate=3 and
// surplus=2 become 7, then 9, the last two 0x55.
Bytes ApplyToReply(const Fault &f, Bytes reply) {
  if (f.length_digits) {
    reply[3] = (*f.length_digits)[0];
    reply[4] = (*f.length_digits)[1];
  }
  if (f.echo_letter) reply[protocol::kReplyEchoOffset] = *f.echo_letter;
  if (f.length_digits || f.echo_letter)
    reply.back() = protocol::CalcBcc(reply.data(), reply.size() - 1);
  if (f.bad_bcc) reply.back() ^= 0xFF;
  const size_t cut = static_cast<size_t>(f.truncate);
  // A cut as long as the reply or longer leaves it empty instead of wrapping below zero.
  reply.resize(reply.size() > cut ? reply.size() - cut : 0);
  reply.insert(reply.end(), static_cast<size_t>(f.surplus), 0x55);
  return reply;
}

} // namespace kavro::sim
