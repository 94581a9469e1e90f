// The command catalogue: one record per unit command with everything that
// is known about it (frame text, address field, timing, reply area, code
// offset, trace size, what a positive reply hands back, help text) and the
// arguments each parameter shape takes. The exports, the tool, the simulated
// unit's tests, the fuzzers and the device service all read it from here;
// commands/export_calls.h calls a record's export for the programs outside
// the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kavro_DLL.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"

namespace kavro::commands {

enum class CommandId : uint8_t {
  CaptureOut,
  CaptureBack,
  EjectOut,
  EjectFront,
  Enable,
  AutoEjectTime,
  TerminationPos,
  SetBaud,
  QueryState,
  Reset,
  GetAddress,
  SetAddress,
  Init,
};
constexpr size_t kCommandCount = 13;

// What follows the two command letters in the frame text.
enum class ParamShape : uint8_t {
  Fixed,      // the record's fixed byte
  Byte,       // the caller's parameter byte, unchanged and unchecked
  Rate,       // the rate digit of the caller's baud rate (checked)
  NewAddress, // the fixed byte, then the new address as an address field (checked)
  InitBytes,  // the fixed byte, the address as an address field, two bytes unchanged
};

// Where the frame goes.
enum class AddressField : uint8_t {
  Unit,      // the address argument
  Broadcast, // the field "99"
};

enum class HandBack : uint8_t {
  Nothing,
  Bytes,          // data_size bytes from reply offset 9
  DecodedAddress, // reply offsets 9 and 10 decoded as an address field, one byte
};

// What a caller gives for one argument of a shape, and its range.
enum class ParamKind : uint8_t {
  Byte,    // 0 to 255; typed as commands/byte_grammar.h says
  Rate,    // one of the line rates (port/supported_rates.h)
  Address, // 0 to KV_MAX_ADDRESS
};

// Where an argument goes in CommandArgs.
enum class ArgSlot : uint8_t { Address, Value, Second };

// One argument of a parameter shape, as every front end names it.
struct ParamSpec {
  const char *field;  // the service's message field: "param"
  const char *option; // the tool's argument: "BYTE"
  ParamKind kind;
  ArgSlot slot;
  bool optional; // a message may leave it out for the unit's own address
  const char *help;
};

// The largest value of a byte or an address argument (a rate is checked
// against the rate table instead).
constexpr uint32_t MaxOf(ParamKind kind) {
  return kind == ParamKind::Address ? KV_MAX_ADDRESS : kind == ParamKind::Byte ? 255 : UINT32_MAX;
}

// A command's arguments after the handle, whatever its shape: the address
// (unused by the address query), then `value` (the parameter byte, the baud
// rate, the new address or the first initialisation byte) and `second` (the
// second initialisation byte).
struct CommandArgs {
  uint8_t address = 0;
  uint32_t value = 0;
  uint8_t second = 0;
};

// Fields in the order of the protocol description, not packed: 13 records.
struct CommandRecord { // NOLINT(clang-analyzer-optin.performance.Padding)
  CommandId id;
  const char *name;        // "capture out", "state": the tool's and the service's word
  const char *export_name; // "Kavro_CaptureCardOut"
  char letters[2];
  uint8_t fixed; // the byte after the letters for Fixed, NewAddress and InitBytes
  ParamShape param;
  bool takes_address; // false: no address argument, nothing to check
  AddressField field;
  protocol::ReplyTiming timing;
  size_t reply_area;  // 20 or 40
  size_t code_offset; // code byte of a negative reply: 9, or 10
  size_t trace_size;  // the caller's trace buffer size
  HandBack hand_back;
  size_t data_size;    // bytes in the output area (0: none)
  const char *summary; // one line for help texts
};

// The arguments each shape takes, in the order the tool reads them.
inline constexpr ParamSpec kByteParams[] = {
    {"param", "BYTE", ParamKind::Byte, ArgSlot::Value, false, "the parameter byte"}};
inline constexpr ParamSpec kRateParams[] = {
    {"baud", "RATE", ParamKind::Rate, ArgSlot::Value, false, "the unit's new line rate"}};
inline constexpr ParamSpec kNewAddressParams[] = {
    {"newAddress", "NEW", ParamKind::Address, ArgSlot::Value, false,
     "the new address (the present one is the unit's address)"}};
inline constexpr ParamSpec kInitParams[] = {
    {"address", "ADDRESS", ParamKind::Address, ArgSlot::Address, true,
     "the address to give the unit"},
    {"param1", "P1", ParamKind::Byte, ArgSlot::Value, false, "the first parameter byte"},
    {"param2", "P2", ParamKind::Byte, ArgSlot::Second, false, "the second parameter byte"}};

struct ParamList {
  const ParamSpec *first = nullptr;
  size_t count = 0;
  constexpr const ParamSpec *begin() const { return first; }
  constexpr const ParamSpec *end() const { return first + count; }
  constexpr size_t size() const { return count; }
};

constexpr ParamList ParamsOf(ParamShape shape) {
  switch (shape) {
  case ParamShape::Fixed: return {};
  case ParamShape::Byte: return {kByteParams, 1};
  case ParamShape::Rate: return {kRateParams, 1};
  case ParamShape::NewAddress: return {kNewAddressParams, 1};
  case ParamShape::InitBytes: return {kInitParams, 3};
  }
  return {};
}

// The words the catalogue's JSON gives shapes and kinds.
constexpr const char *ShapeName(ParamShape shape) {
  switch (shape) {
  case ParamShape::Fixed: return "fixed";
  case ParamShape::Byte: return "byte";
  case ParamShape::Rate: return "rate";
  case ParamShape::NewAddress: return "new-address";
  case ParamShape::InitBytes: return "init-bytes";
  }
  return "?";
}
constexpr const char *KindName(ParamKind kind) {
  switch (kind) {
  case ParamKind::Byte: return "byte";
  case ParamKind::Rate: return "rate";
  case ParamKind::Address: return "address";
  }
  return "?";
}

// Puts an argument's value into its slot.
constexpr void SetArg(CommandArgs &args, const ParamSpec &p, uint32_t value) {
  switch (p.slot) {
  case ArgSlot::Address: args.address = static_cast<uint8_t>(value); break;
  case ArgSlot::Value: args.value = value; break;
  case ArgSlot::Second: args.second = static_cast<uint8_t>(value); break;
  }
}

// The value in an argument's slot.
constexpr uint32_t GetArg(const CommandArgs &args, const ParamSpec &p) {
  switch (p.slot) {
  case ArgSlot::Address: return args.address;
  case ArgSlot::Value: return args.value;
  case ArgSlot::Second: return args.second;
  }
  return 0;
}

constexpr size_t kShortReplyArea = 20;
constexpr size_t kLongReplyArea = 40;
constexpr size_t kMaxReplyArea = kLongReplyArea;

// clang-format off
inline constexpr CommandRecord kCatalogue[kCommandCount] = {
    {CommandId::CaptureOut, "capture out", "Kavro_CaptureCardOut", {'C', 'P'}, '1',
     ParamShape::Fixed, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0, "capture the card into the bin (CP1)"},
    {CommandId::CaptureBack, "capture back", "Kavro_CaptureCardBack", {'C', 'P'}, '0',
     ParamShape::Fixed, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0, "take the card at the front back into the unit (CP0)"},
    {CommandId::EjectOut, "eject out", "Kavro_EjectCardOut", {'D', 'C'}, '1',
     ParamShape::Fixed, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0, "eject the card out of the unit (DC1)"},
    {CommandId::EjectFront, "eject front", "Kavro_EjectCardFront", {'D', 'C'}, '0',
     ParamShape::Fixed, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0, "eject the card to the front (DC0)"},
    {CommandId::Enable, "enable", "Kavro_EnableWork", {'E', 'N'}, 0,
     ParamShape::Byte, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0, "enable the unit (EN and a parameter byte)"},
    {CommandId::AutoEjectTime, "auto-eject-time", "Kavro_SetAutoEjectTime", {'S', 'T'}, 0,
     ParamShape::Byte, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0, "set the automatic eject time (ST and a byte)"},
    {CommandId::TerminationPos, "termination-pos", "Kavro_SetCardTerminationPos", {'S', 'P'}, 0,
     ParamShape::Byte, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0, "set the card termination position (SP and a byte)"},
    {CommandId::SetBaud, "baud", "Kavro_SetBaud", {'S', 'B'}, 0,
     ParamShape::Rate, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Nothing, 0,
     "change the unit's line rate (SB and the rate digit); the host port keeps its rate"},
    {CommandId::QueryState, "state", "Kavro_QueryState", {'A', 'P'}, '0',
     ParamShape::Fixed, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::Bytes, KV_STATE_SIZE, "query the six state bytes (AP0)"},
    // Bytes past a short reset reply are the zero fill of the reply area.
    {CommandId::Reset, "reset", "Kavro_Reset", {'R', 'S'}, '0',
     ParamShape::Fixed, true, AddressField::Unit, protocol::ResetTiming, kLongReplyArea, 9,
     KV_TRACE_SIZE_RESET, HandBack::Bytes, KV_RESET_INFO_SIZE,
     "reset the unit and read its 16 information bytes (RS0)"},
    {CommandId::GetAddress, "get-address", "Kavro_GetMacAddr", {'G', 'A'}, '0',
     ParamShape::Fixed, false, AddressField::Broadcast, protocol::StandardTiming, kShortReplyArea, 9,
     KV_TRACE_SIZE_SHORT, HandBack::DecodedAddress, KV_ADDRESS_SIZE,
     "ask for the unit's address through the broadcast field 99 (GA0)"},
    {CommandId::SetAddress, "set-address", "Kavro_SetMacAddr", {'S', 'A'}, '0',
     ParamShape::NewAddress, true, AddressField::Unit, protocol::StandardTiming, kShortReplyArea, 10,
     KV_TRACE_SIZE_SET_ADDR, HandBack::Nothing, 0,
     "change the unit's address (SA0 and the new address)"},
    {CommandId::Init, "init", "Kavro_MacInit", {'D', 'I'}, '0',
     ParamShape::InitBytes, true, AddressField::Broadcast, protocol::StandardTiming, kLongReplyArea, 9,
     KV_TRACE_SIZE_INIT, HandBack::Nothing, 0,
     "initialise a unit's address through the broadcast field (DI0, the address, two bytes)"},
};
// clang-format on

constexpr const CommandRecord &Command(CommandId id) { return kCatalogue[static_cast<size_t>(id)]; }

namespace detail {
constexpr bool SameText(const char *a, const char *b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
} // namespace detail

// The record with this name ("state", "capture out"), or nullptr.
constexpr const CommandRecord *FindCommand(const char *name) {
  for (const CommandRecord &c : kCatalogue)
    if (detail::SameText(c.name, name)) return &c;
  return nullptr;
}
// The record whose export is named so ("Kavro_QueryState"), or nullptr.
constexpr const CommandRecord *FindCommandByExport(const char *export_name) {
  for (const CommandRecord &c : kCatalogue)
    if (detail::SameText(c.export_name, export_name)) return &c;
  return nullptr;
}

// The frame text of a command with these arguments: the letters and the
// bytes its shape adds. Returns the length (3, 5 or 7), or 0 when an
// argument is out of range (an address or new address above 15, a rate the
// unit does not know).
size_t BuildCommandText(const CommandRecord &cmd, const CommandArgs &args,
                        uint8_t text[protocol::kMaxCommandText]);

} // namespace kavro::commands
