#include "commands/run_command.h"

#include <cstring>

#include "Kavro_DLL.h"
#include "port/supported_rates.h"
#include "protocol/trace.h"

namespace kavro::commands {

using namespace kavro::protocol;

namespace {

// Frame text bytes of each shape: the letters and what the shape adds.
constexpr size_t CommandTextLength(ParamShape shape) {
  switch (shape) {
  case ParamShape::Fixed:
  case ParamShape::Byte:
  case ParamShape::Rate: return 3;
  case ParamShape::NewAddress: return 5;
  case ParamShape::InitBytes: return 7;
  }
  return 0;
}

constexpr size_t CommandFrameLength(ParamShape shape) {
  return CommandTextLength(shape) + kCommandFrameOverhead;
}

// The trace of a whole exchange: the TX line of the command frame, the ACK
// and ENQ lines, the line of the longest reply the reply area takes, NUL.
// With a trace of this size every line is appended; shorter, the exchange
// would drop its last lines.
constexpr size_t FullTraceSize(const CommandRecord &cmd) {
  return TraceLineLength(CommandFrameLength(cmd.param)) + 2 * TraceLineLength(kControlFrameSize) +
         TraceLineLength(cmd.reply_area) + 1;
}

// Reply bytes a positive reply hands back from, at kReplyDataOffset.
constexpr size_t HandBackSpan(const CommandRecord &cmd) {
  switch (cmd.hand_back) {
  case HandBack::Nothing: return 0;
  case HandBack::Bytes: return cmd.data_size;
  case HandBack::DecodedAddress: return 2; // the two digits of an address field
  }
  return 0;
}

// The reply area's bytes before ETX and BCC.
constexpr size_t ReplyTextEnd(const CommandRecord &cmd) { return cmd.reply_area - 2; }

template <typename Check> constexpr bool EveryRecord(Check check) {
  for (const CommandRecord &cmd : kCatalogue)
    if (!check(cmd)) return false;
  return true;
}

constexpr size_t LargestTraceSize() {
  size_t largest = 0;
  for (const CommandRecord &cmd : kCatalogue)
    if (cmd.trace_size > largest) largest = cmd.trace_size;
  return largest;
}

static_assert(EveryRecord([](const CommandRecord &c) {
                return CommandTextLength(c.param) <= kMaxCommandText;
              }),
              "every command text fits a command frame");
static_assert(EveryRecord([](const CommandRecord &c) { return c.trace_size == FullTraceSize(c); }),
              "each trace size is exactly the TX, ACK, ENQ and longest reply lines with the NUL");
static_assert(LargestTraceSize() == KV_TRACE_SIZE_MAX, "KV_TRACE_SIZE_MAX is the largest trace");
static_assert(kMaxReplyArea <= kMaxExchangedReply, "the exchange takes the largest reply area");
static_assert(EveryRecord([](const CommandRecord &c) {
                return c.reply_area <= kMaxReplyArea && c.reply_area >= kReplyFrameOverhead;
              }),
              "every reply area is one the exchange takes whole");
static_assert(EveryRecord([](const CommandRecord &c) {
                return kReplyDataOffset + HandBackSpan(c) <= ReplyTextEnd(c) &&
                       c.code_offset < ReplyTextEnd(c);
              }),
              "the data handed back and the code byte lie before ETX and BCC");
static_assert(EveryRecord([](const CommandRecord &c) { return c.data_size <= KV_RESET_INFO_SIZE; }),
              "KV_RESET_INFO_SIZE is the largest output area");

} // namespace

size_t BuildCommandText(const CommandRecord &cmd, const CommandArgs &args,
                        uint8_t text[kMaxCommandText]) {
  if (cmd.takes_address && args.address > KV_MAX_ADDRESS) return 0;
  text[0] = static_cast<uint8_t>(cmd.letters[0]);
  text[1] = static_cast<uint8_t>(cmd.letters[1]);
  switch (cmd.param) {
  case ParamShape::Fixed: text[2] = cmd.fixed; break;
  case ParamShape::Byte: text[2] = static_cast<uint8_t>(args.value); break;
  case ParamShape::Rate: {
    const port::SupportedRate *rate = port::FindSupportedRate(args.value);
    if (!rate) return 0;
    text[2] = rate->digit;
    break;
  }
  case ParamShape::NewAddress:
    if (args.value > KV_MAX_ADDRESS) return 0;
    text[2] = cmd.fixed;
    EncodeAddressField(static_cast<uint8_t>(args.value), text + 3);
    break;
  case ParamShape::InitBytes:
    text[2] = cmd.fixed;
    EncodeAddressField(args.address, text + 3);
    text[5] = static_cast<uint8_t>(args.value);
    text[6] = args.second;
    break;
  }
  return CommandTextLength(cmd.param);
}

int RunCommand(port::Handle h, const CommandRecord &cmd, const CommandArgs &args, uint8_t *out,
               char *trace) {
  // A missing trace buffer or output area is the caller's error, found
  // before anything is sent rather than after the unit has acted.
  if (trace == nullptr || (cmd.hand_back != HandBack::Nothing && out == nullptr))
    return KV_ERR_PARAM;
  uint8_t text[kMaxCommandText] = {};
  const size_t text_len = BuildCommandText(cmd, args, text);
  if (text_len == 0) return KV_ERR_PARAM; // nothing sent, trace untouched

  uint8_t address_field[2];
  if (cmd.field == AddressField::Broadcast)
    std::memcpy(address_field, BROADCAST_ADDRESS_FIELD, 2);
  else
    EncodeAddressField(args.address, address_field);

  uint8_t frame[kMaxCommandFrame] = {};
  const size_t frame_len = BuildCommandFrame(address_field, text, text_len, frame, sizeof frame);
  if (frame_len == 0) return KV_ERR_PARAM;

  trace[0] = '\0';
  TraceAppendLine(trace, cmd.trace_size, kTxTag, frame, frame_len);

  if (h == nullptr) return KV_ERR_PROTOCOL; // no open port: nothing goes out, no reply comes

  port::CommPurge(h);
  (void)port::CommWrite(h, frame,
                        static_cast<uint32_t>(frame_len)); // a lost frame ends as a missing ACK

  uint8_t reply[kMaxReplyArea] = {};
  const size_t capacity = cmd.reply_area < sizeof reply ? cmd.reply_area : sizeof reply;
  const int exchanged = ReceiveReply(h, reply, capacity, cmd.timing, trace, cmd.trace_size);
  if (exchanged != KV_OK) return exchanged;

  if (reply[kReplyEchoOffset] != text[0]) return KV_ERR_PROTOCOL;

  if (reply[kReplyStatusOffset] != kPositiveStatus) {
    const int code = reply[cmd.code_offset];
    // A negative reply must never read as success.
    return code == KV_OK ? KV_ERR_PROTOCOL : code;
  }

  switch (cmd.hand_back) {
  case HandBack::Bytes: std::memcpy(out, reply + kReplyDataOffset, cmd.data_size); break;
  case HandBack::DecodedAddress:
    out[0] = DecodeAddressField(reply[kReplyDataOffset], reply[kReplyDataOffset + 1]);
    break;
  case HandBack::Nothing: break;
  }
  return KV_OK;
}

} // namespace kavro::commands
