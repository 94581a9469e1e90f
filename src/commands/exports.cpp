// The thirteen unit command exports: each runs its catalogue record with
// its arguments through the common flow.
#include "Kavro_DLL.h"
#include "commands/run_command.h"

using kavro::commands::Command;
using kavro::commands::CommandArgs;
using kavro::commands::CommandId;

namespace kavro::commands {
// The command runs on the port behind the handle, or on no port at all when
// the handle is not open.
int RunCommandOnHandle(HANDLE handle, const CommandRecord &cmd, const CommandArgs &args,
                       uint8_t *out, char *trace) {
  // A null result doesn't end the call here: RunCommand still checks the arguments first, so an
  // address of 16 gives KV_ERR_PARAM, and valid ones write the TX trace line before
  // KV_ERR_PROTOCOL.
  port::Handle port = port::CommAcquire(handle);
  const int result = RunCommand(port, cmd, args, out, trace);
  // Pairs with a successful acquire only, and takes the caller's handle, not the acquired port. It
  // must follow RunCommand, which uses the port until the reply is in.
  if (port != nullptr) port::CommRelease(handle);
  return result;
}
} // namespace kavro::commands

namespace {
// Command() indexes the catalogue by the id's value, so enum and records must keep the same order.
// Braced arguments below fill address, value and second in that order; those left out are 0.
int Run(CommandId id, HANDLE port, const CommandArgs &args, unsigned char *out, char *trace) {
  return kavro::commands::RunCommandOnHandle(port, Command(id), args, out, trace);
}
} // namespace

extern "C" {

int KAVRO_CALL Kavro_CaptureCardOut(HANDLE port, unsigned char address, char *trace) {
  return Run(CommandId::CaptureOut, port, {address}, nullptr, trace);
}

int KAVRO_CALL Kavro_CaptureCardBack(HANDLE port, unsigned char address, char *trace) {
  return Run(CommandId::CaptureBack, port, {address}, nullptr, trace);
}

int KAVRO_CALL Kavro_EjectCardOut(HANDLE port, unsigned char address, char *trace) {
  return Run(CommandId::EjectOut, port, {address}, nullptr, trace);
}

int KAVRO_CALL Kavro_EjectCardFront(HANDLE port, unsigned char address, char *trace) {
  return Run(CommandId::EjectFront, port, {address}, nullptr, trace);
}

int KAVRO_CALL Kavro_EnableWork(HANDLE port, unsigned char address, unsigned char param,
                                char *trace) {
  // The byte becomes the third text byte unchecked: passing '1' sends 0x31, passing 1 sends 0x01.
  return Run(CommandId::Enable, port, {address, param}, nullptr, trace);
}

int KAVRO_CALL Kavro_SetAutoEjectTime(HANDLE port, unsigned char address, unsigned char param,
                                      char *trace) {
  return Run(CommandId::AutoEjectTime, port, {address, param}, nullptr, trace);
}

int KAVRO_CALL Kavro_SetCardTerminationPos(HANDLE port, unsigned char address, unsigned char param,
                                           char *trace) {
  return Run(CommandId::TerminationPos, port, {address, param}, nullptr, trace);
}

int KAVRO_CALL Kavro_SetBaud(HANDLE port, unsigned char address, uint32_t baud, char *trace) {
  // The full 32-bit rate is kept for the table lookup; a rate not found there returns KV_ERR_PARAM
  // with nothing sent.
  return Run(CommandId::SetBaud, port, {address, baud}, nullptr, trace);
}

int KAVRO_CALL Kavro_QueryState(HANDLE port, unsigned char address, unsigned char *state,
                                char *trace) {
  // Needs room for KV_STATE_SIZE bytes, written only on KV_OK; a null pointer is refused before
  // sending.
  return Run(CommandId::QueryState, port, {address}, state, trace);
}

int KAVRO_CALL Kavro_Reset(HANDLE port, unsigned char address, unsigned char *info, char *trace) {
  return Run(CommandId::Reset, port, {address}, info, trace);
}

int KAVRO_CALL Kavro_GetMacAddr(HANDLE port, unsigned char *address, char *trace) {
  // The empty arguments' address 0 is never sent, as the frame carries the broadcast field.
  return Run(CommandId::GetAddress, port, {}, address, trace);
}

int KAVRO_CALL Kavro_SetMacAddr(HANDLE port, unsigned char address, unsigned char new_address,
                                char *trace) {
  // The frame goes to the present address; the new one travels in its text. Either above
  // KV_MAX_ADDRESS is refused.
  return Run(CommandId::SetAddress, port, {address, new_address}, nullptr, trace);
}

int KAVRO_CALL Kavro_MacInit(HANDLE port, unsigned char address, unsigned char param1,
                             unsigned char param2, char *trace) {
  // Here the address is payload, at text offsets 3 and 4, followed by param1 and param2.
  return Run(CommandId::Init, port, {address, param1, param2}, nullptr, trace);
}

} // extern "C"
