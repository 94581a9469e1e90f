#include "commands/run_command.h"

#include <cstring>

#include "Kavro_DLL.h"
#include "protocol/trace.h"

namespace kavro::commands {

using namespace kavro::protocol;

int RunCommand(port::Handle h, const CommandDescription &cmd, uint8_t *out, char *trace) {
  if ((cmd.check_address && cmd.address > KV_MAX_ADDRESS) || !cmd.arguments_valid)
    return KV_ERR_PARAM; // nothing sent, trace untouched

  uint8_t address_field[2];
  if (cmd.broadcast) std::memcpy(address_field, BROADCAST_ADDRESS_FIELD, 2);
  else EncodeAddressField(cmd.address, address_field);

  uint8_t frame[kMaxCommandFrame];
  const size_t frame_len =
      BuildCommandFrame(address_field, cmd.text, cmd.text_len, frame, sizeof frame);
  if (frame_len == 0) return KV_ERR_PARAM;

  trace[0] = '\0';
  TraceAppendLine(trace, cmd.trace_capacity, kTxTag, frame, frame_len);

  port::CommPurgeTx(h);
  port::CommPurgeRx(h);
  (void)port::CommWrite(h, frame, static_cast<uint32_t>(frame_len)); // a lost frame ends as a missing ACK

  uint8_t reply[kMaxReplyArea] = {};
  const size_t capacity = cmd.reply_capacity < sizeof reply ? cmd.reply_capacity : sizeof reply;
  const int exchanged = ReceiveReply(h, reply, capacity, cmd.timing);
  TraceAppendText(trace, cmd.trace_capacity, ExchangeTrace());
  if (exchanged != KV_OK) return exchanged;

  if (reply[kReplyEchoOffset] != cmd.text[0]) return KV_ERR_PROTOCOL;

  if (reply[kReplyStatusOffset] != kPositiveStatus) {
    const int code = reply[cmd.code_offset];
    // A negative reply must never read as success.
    return code == KV_OK ? KV_ERR_PROTOCOL : code;
  }

  switch (cmd.hand_back) {
  case CommandDescription::HandBack::Bytes:
    std::memcpy(out, reply + kReplyDataOffset, cmd.hand_back_len);
    break;
  case CommandDescription::HandBack::DecodedAddress:
    out[0] = DecodeAddressField(reply[kReplyDataOffset], reply[kReplyDataOffset + 1]);
    break;
  case CommandDescription::HandBack::Nothing:
    break;
  }
  return KV_OK;
}

} // namespace kavro::commands
