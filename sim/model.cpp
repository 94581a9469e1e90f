/*
 * Turns one command text into an answer and the model that results from it, and keeps no state
 * between calls. Apply lets the command change a copy of the given model and returns that copy in
 * the answer, or replaces the whole result with a Refusal when a check fails. ReplyText then puts
 * the answer behind the command's own bytes, so it needs the same text that Apply got. Both read
 * the two command letters straight away, so a text must hold at least two bytes. Storing the new
 * model is left to the caller.
 */
#include "model.h"

#include "port/supported_rates.h"
#include "protocol/frame.h"
#include "protocol/hex_text.h"

namespace kavro::sim {

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The card commands: CP1 into the bin, CP0 from the front into the unit,
// DC0 to the front (held there), DC1 out of the unit.
void MoveCard(Model &m, bool capture, uint8_t p, Answer &a) {
  // A captured card lies in the bin, outside the path, so neither a second capture nor a release
  // can reach it.
  const bool path_has_card = m.card == CardPosition::Front || m.card == CardPosition::Inside;
  auto fail = [&a](uint8_t code) {
    a.positive = false;
    a.code = code;
  };
  // The order of the checks decides the code: a disabled unit answers kCodeDisabled even if the
  // parameter is bad as well.
  if (!m.enabled) return fail(kCodeDisabled);
  if (p != '0' && p != '1') return fail(kCodeBadParam);
  if (capture && p == '0') {
    if (m.card != CardPosition::Front) return fail(kCodeNoCard);
    m.card = CardPosition::Inside;
    return;
  }
  if (!path_has_card) return fail(kCodeNoCard);
  if (capture) {
    m.card = CardPosition::Captured;
    ++m.captured_count;
  } else {
    m.card = p == '0' ? CardPosition::Front : CardPosition::None;
  }
}

} // namespace

bool PutCardInSlot(Model &m) {
  // Captured counts as an empty path here, like None, so a new card can follow one that went into
  // the bin.
  if (m.card == CardPosition::Front || m.card == CardPosition::Inside) return false;
  m.card = CardPosition::Front;
  return true;
}

bool TakeCardFromSlot(Model &m) {
  if (m.card != CardPosition::Front) return false;
  m.card = CardPosition::None;
  return true;
}

std::array<uint8_t, 6> StateBytes(const Model &m) {
  // The enum values are ASCII digits already, so the cast gives the reported byte. Only the last
  // digit of the captured count fits: 12 cards give '2'.
  return {static_cast<uint8_t>(m.card),
          static_cast<uint8_t>(m.enabled ? '1' : '0'),
          m.auto_eject_time,
          m.termination_pos,
          m.rate_digit,
          static_cast<uint8_t>('0' + m.captured_count % 10)};
}

std::string DescribeState(const uint8_t s[6]) {
  static const char *const kCards[] = {"no card", "card at the front", "card inside",
                                       "card captured"};
  std::string out =
      (s[0] >= '0' && s[0] <= '3') ? kCards[s[0] - '0'] : "card " + hex::ByteText(s[0]);
  out += s[1] == '1' ? ", enabled" : ", disabled";
  out +=
      ", auto-eject time " + hex::ByteText(s[2]) + ", termination position " + hex::ByteText(s[3]);
  const port::SupportedRate *rate = port::FindRateByDigit(s[4]);
  out += rate ? ", " + std::to_string(rate->baud) + " baud" : ", rate " + hex::ByteText(s[4]);
  out += ", " + std::string(1, static_cast<char>(s[5])) + " captured";
  return out;
}

const char *CodeMeaning(int code) {
  switch (code) {
  case kCodeDisabled: return "unit disabled";
  case kCodeNoCard: return "no card where the command needs one";
  case kCodeBadParam: return "parameter out of range";
  case kCodeUnknown: return "unknown command";
  default: return nullptr;
  }
}

Answer Apply(const Model &before, const Bytes &text) {
  Answer a;
  a.after = before;
  Model &m = a.after;
  const auto is = [&text](char c1, char c2) { return text[0] == c1 && text[1] == c2; };
  // A missing parameter becomes 0, which is not the digit '0', so EN refuses it as a bad
  // parameter, and so does MoveCard on an enabled unit.
  const uint8_t p = text.size() > 2 ? text[2] : 0;
  auto fail = [&a](uint8_t code) {
    a.positive = false;
    a.code = code;
  };
  if (is('C', 'P') || is('D', 'C')) {
    MoveCard(m, is('C', 'P'), p, a);
  } else if (is('E', 'N')) {
    if (p == '0' || p == '1')
      m.enabled = p == '1';
    else
      fail(kCodeBadParam);
  } else if (is('S', 'T')) {
    m.auto_eject_time = p;
  } else if (is('S', 'P')) {
    m.termination_pos = p;
  } else if (is('S', 'B')) {
    if (port::FindRateByDigit(p))
      m.rate_digit = p;
    else
      fail(kCodeBadParam);
  } else if (is('A', 'P')) {
    const auto s = StateBytes(m);
    a.data.assign(s.begin(), s.end());
  } else if (is('R', 'S')) {
    a.data.assign(kIdentification, kIdentification + 16);
  } else if (is('G', 'A')) {
    uint8_t field[2];
    protocol::EncodeAddressField(m.address, field);
    a.data.assign(field, field + 2);
  } else if ((is('S', 'A') && text.size() == 5) || (is('D', 'I') && text.size() == 7)) {
    // The length was part of the match, so text[3] and text[4] exist, and for DI text[5] and
    // text[6] too. SA or DI of another length ends in kCodeUnknown.
    const uint8_t address = protocol::DecodeAddressField(text[3], text[4]);
    if (!IsDigit(text[3]) || !IsDigit(text[4]) || address > 15) {
      fail(kCodeBadParam);
    } else {
      a.new_address = address;
      if (is('D', 'I')) {
        m.init_params[0] = text[5];
        m.init_params[1] = text[6];
      }
    }
  } else {
    fail(kCodeUnknown);
  }
  // Starting again from `before` drops whatever the branch had put into `a`, so a refused command
  // leaves no trace in the model.
  if (!a.positive) return Refusal(before, a.code);
  return a;
}

Answer Refusal(const Model &before, uint8_t code) {
  Answer a;
  a.positive = false;
  a.code = code;
  a.after = before;
  return a;
}

Bytes ReplyText(const Answer &answer, const Bytes &command_text) {
  // CP1 sent to a disabled unit gives N, C, P, 1, D. A command without a parameter has 0 in the
  // fourth place.
  const uint8_t c1 = command_text[0], c2 = command_text[1];
  const uint8_t p = command_text.size() > 2 ? command_text[2] : 0;
  Bytes text = {answer.positive ? protocol::kPositiveStatus : kNegativeStatus, c1, c2, p};
  if (answer.positive) {
    for (uint8_t b : answer.data)
      text.push_back(b);
  } else {
    // The address change answers with its code one byte later.
    if (c1 == 'S' && c2 == 'A') text.push_back('0');
    text.push_back(answer.code);
  }
  return text;
}

} // namespace kavro::sim
