#include "commands/run_command.h"

#include <cstring>

#include "Kavro_DLL.h"
#include "port/supported_rates.h"
#include "protocol/trace.h"

namespace kavro::commands {

using namespace kavro::protocol;

size_t BuildCommandText(const CommandRecord &cmd, const CommandArgs &args,
                        uint8_t text[kMaxCommandText]) {
  if (cmd.takes_address && args.address > KV_MAX_ADDRESS) return 0;
  text[0] = static_cast<uint8_t>(cmd.letters[0]);
  text[1] = static_cast<uint8_t>(cmd.letters[1]);
  switch (cmd.param) {
  case ParamShape::Fixed: text[2] = cmd.fixed; return 3;
  case ParamShape::Byte: text[2] = static_cast<uint8_t>(args.value); return 3;
  case ParamShape::Rate: {
    const port::SupportedRate *rate = port::FindSupportedRate(args.value);
    if (!rate) return 0;
    text[2] = rate->digit;
    return 3;
  }
  case ParamShape::NewAddress:
    if (args.value > KV_MAX_ADDRESS) return 0;
    text[2] = cmd.fixed;
    EncodeAddressField(static_cast<uint8_t>(args.value), text + 3);
    return 5;
  case ParamShape::InitBytes:
    text[2] = cmd.fixed;
    EncodeAddressField(args.address, text + 3);
    text[5] = static_cast<uint8_t>(args.value);
    text[6] = args.second;
    return 7;
  }
  return 0;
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
  const int exchanged = ReceiveReply(h, reply, capacity, cmd.timing);
  TraceAppendText(trace, cmd.trace_size, ExchangeTrace());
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
