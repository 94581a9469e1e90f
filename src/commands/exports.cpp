// The thirteen unit command exports: each fills in its command description
// and runs the common flow.
#include "Kavro_DLL.h"
#include "commands/run_command.h"
#include "port/supported_rates.h"

namespace kavro::commands {
namespace {

using HandBack = CommandDescription::HandBack;

// A ten-byte command ("XY" and one parameter byte) to the given address.
CommandDescription ShortCommand(uint8_t address, char c1, char c2, uint8_t param) {
  CommandDescription d{};
  d.address = address;
  d.check_address = true;
  d.arguments_valid = true;
  d.text[0] = static_cast<uint8_t>(c1);
  d.text[1] = static_cast<uint8_t>(c2);
  d.text[2] = param;
  d.text_len = 3;
  d.timing = protocol::StandardTiming;
  d.reply_capacity = kShortReplyArea;
  d.code_offset = 9;
  d.trace_capacity = KV_TRACE_SIZE_SHORT;
  d.hand_back = HandBack::Nothing;
  return d;
}

} // namespace
} // namespace kavro::commands

using namespace kavro::commands;

extern "C" {

int KAVRO_CALL Kavro_CaptureCardOut(HANDLE port, unsigned char address, char *trace) {
  return RunCommand(port, ShortCommand(address, 'C', 'P', '1'), nullptr, trace);
}

int KAVRO_CALL Kavro_CaptureCardBack(HANDLE port, unsigned char address, char *trace) {
  return RunCommand(port, ShortCommand(address, 'C', 'P', '0'), nullptr, trace);
}

int KAVRO_CALL Kavro_EjectCardOut(HANDLE port, unsigned char address, char *trace) {
  return RunCommand(port, ShortCommand(address, 'D', 'C', '1'), nullptr, trace);
}

int KAVRO_CALL Kavro_EjectCardFront(HANDLE port, unsigned char address, char *trace) {
  return RunCommand(port, ShortCommand(address, 'D', 'C', '0'), nullptr, trace);
}

int KAVRO_CALL Kavro_EnableWork(HANDLE port, unsigned char address, unsigned char param,
                                char *trace) {
  return RunCommand(port, ShortCommand(address, 'E', 'N', param), nullptr, trace);
}

int KAVRO_CALL Kavro_SetAutoEjectTime(HANDLE port, unsigned char address, unsigned char param,
                                      char *trace) {
  return RunCommand(port, ShortCommand(address, 'S', 'T', param), nullptr, trace);
}

int KAVRO_CALL Kavro_SetCardTerminationPos(HANDLE port, unsigned char address,
                                           unsigned char param, char *trace) {
  return RunCommand(port, ShortCommand(address, 'S', 'P', param), nullptr, trace);
}

int KAVRO_CALL Kavro_SetBaud(HANDLE port, unsigned char address, uint32_t baud, char *trace) {
  const kavro::port::SupportedRate *rate = kavro::port::FindSupportedRate(baud);
  CommandDescription d = ShortCommand(address, 'S', 'B', rate ? rate->digit : '0');
  d.arguments_valid = rate != nullptr;
  return RunCommand(port, d, nullptr, trace);
}

int KAVRO_CALL Kavro_QueryState(HANDLE port, unsigned char address, unsigned char *state,
                                char *trace) {
  CommandDescription d = ShortCommand(address, 'A', 'P', '0');
  d.hand_back = HandBack::Bytes;
  d.hand_back_len = KV_STATE_SIZE;
  return RunCommand(port, d, state, trace);
}

int KAVRO_CALL Kavro_Reset(HANDLE port, unsigned char address, unsigned char *info, char *trace) {
  CommandDescription d = ShortCommand(address, 'R', 'S', '0');
  d.timing = kavro::protocol::ResetTiming;
  d.reply_capacity = kLongReplyArea;
  d.trace_capacity = KV_TRACE_SIZE_RESET;
  // Bytes past a short reply are the zero fill of the reply area.
  d.hand_back = HandBack::Bytes;
  d.hand_back_len = KV_RESET_INFO_SIZE;
  return RunCommand(port, d, info, trace);
}

int KAVRO_CALL Kavro_GetMacAddr(HANDLE port, unsigned char *address, char *trace) {
  CommandDescription d = ShortCommand(0, 'G', 'A', '0');
  d.check_address = false;
  d.broadcast = true;
  d.hand_back = HandBack::DecodedAddress;
  return RunCommand(port, d, address, trace);
}

int KAVRO_CALL Kavro_SetMacAddr(HANDLE port, unsigned char address, unsigned char new_address,
                                char *trace) {
  CommandDescription d = ShortCommand(address, 'S', 'A', '0');
  d.arguments_valid = new_address <= KV_MAX_ADDRESS;
  kavro::protocol::EncodeAddressField(new_address, d.text + 3);
  d.text_len = 5;
  d.code_offset = 10;
  d.trace_capacity = KV_TRACE_SIZE_SET_ADDR;
  return RunCommand(port, d, nullptr, trace);
}

int KAVRO_CALL Kavro_MacInit(HANDLE port, unsigned char address, unsigned char param1,
                             unsigned char param2, char *trace) {
  CommandDescription d = ShortCommand(address, 'D', 'I', '0');
  d.broadcast = true;
  kavro::protocol::EncodeAddressField(address, d.text + 3);
  d.text[5] = param1;
  d.text[6] = param2;
  d.text_len = 7;
  d.reply_capacity = kLongReplyArea;
  d.trace_capacity = KV_TRACE_SIZE_INIT;
  return RunCommand(port, d, nullptr, trace);
}

} // extern "C"
