// The wire cases: the one place where "this command, against a unit that
// behaves so, sends this frame and gives this result, these trace lines and
// these bytes back" is written. The Linux tests run them against the
// simulated unit in process, the Windows test program against kavro-sim
// through Wine, and the fault soak draws from them at random.
//
// kCases run in order against one unit that starts enabled, at address 0,
// with a card at the front; each case with a fault uses one exchange of the
// unit's fault queue ("none" for a normal exchange). A unit hears only a
// host at its own rate: after a case that changes it (HostRateAfter) the
// host opens the port again at the new rate. kLineEndCases end the line (the
// unit hangs up): each runs against a fresh unit.
#ifndef KAVRO_E2E_CASES_H
#define KAVRO_E2E_CASES_H

#include <cstddef>
#include <string>

#include "Kavro_DLL.h"
#include "expected_trace.h"
#include "protocol/hex_text.h"

namespace kavro::e2e {

struct WireCase {
  const char *name = "";
  const char *command = "";    // the export
  unsigned address = 0;        // the address argument (none for the address query)
  unsigned value = 0;          // parameter byte, baud rate, new address or first init byte
  unsigned second = 0;         // second init byte
  const char *fault = nullptr; // the unit's behaviour; nullptr: nothing may be sent
  int result = KV_OK;
  const char *frame = nullptr; // the command frame in hex; nullptr when nothing is sent
  const char *data = nullptr;  // the bytes handed back, in hex; nullptr for none
  int trace_lines = 0;         // lines in the trace buffer; 0: the buffer is left untouched
  int waits_ms = 0;            // how long the library waits on a time-out in this case
  int settle_ms = 0;           // pause afterwards, for a unit that answers after the host gave up

  constexpr WireCase To(unsigned a) const {
    WireCase c = *this;
    c.address = a;
    return c;
  }
  constexpr WireCase With(unsigned v, unsigned s = 0) const {
    WireCase c = *this;
    c.value = v;
    c.second = s;
    return c;
  }
  constexpr WireCase Unit(const char *behaviour) const {
    WireCase c = *this;
    c.fault = behaviour;
    return c;
  }
  constexpr WireCase Sends(const char *hex) const {
    WireCase c = *this;
    c.frame = hex;
    return c;
  }
  constexpr WireCase Gives(int r) const {
    WireCase c = *this;
    c.result = r;
    return c;
  }
  constexpr WireCase HandsBack(const char *hex) const {
    WireCase c = *this;
    c.data = hex;
    return c;
  }
  constexpr WireCase Lines(int n) const {
    WireCase c = *this;
    c.trace_lines = n;
    return c;
  }
  constexpr WireCase Waits(int ms) const {
    WireCase c = *this;
    c.waits_ms = ms;
    return c;
  }
  constexpr WireCase Settle(int ms) const {
    WireCase c = *this;
    c.settle_ms = ms;
    return c;
  }
};

constexpr WireCase Case(const char *name, const char *command) {
  WireCase c;
  c.name = name;
  c.command = command;
  return c;
}

// Frames the cases send, to address 0 unless named otherwise.
constexpr const char kStateFrame[] = "02303030334150300323";
constexpr const char kResetFrame[] = "02303030335253300333";
constexpr const char kAddressQueryFrame[] = "02393930334741300334";
constexpr const char kIdentification[] = "4B4156524F2D53494D202056312E3030";

// A normal exchange: four trace lines.
constexpr WireCase Normal(const char *name, const char *command, const char *frame) {
  return Case(name, command).Unit("none").Sends(frame).Lines(4);
}
// A state query against this behaviour of the unit.
constexpr WireCase StateWith(const char *name, const char *behaviour) {
  return Case(name, "Kavro_QueryState").Unit(behaviour).Sends(kStateFrame);
}
constexpr WireCase ResetWith(const char *name, const char *behaviour) {
  return Case(name, "Kavro_Reset").Unit(behaviour).Sends(kResetFrame);
}
// An argument the library refuses: nothing sent, trace untouched.
constexpr WireCase Refused(const char *name, const char *command) {
  return Case(name, command).Gives(KV_ERR_PARAM);
}

// clang-format off
inline constexpr WireCase kCases[] = {
    Normal("reset", "Kavro_Reset", kResetFrame).HandsBack(kIdentification),
    Normal("state", "Kavro_QueryState", kStateFrame).HandsBack("313130303330"),
    Normal("capture back", "Kavro_CaptureCardBack", "02303030334350300321"),
    Normal("state, card inside", "Kavro_QueryState", kStateFrame).HandsBack("323130303330"),
    Normal("eject front", "Kavro_EjectCardFront", "02303030334443300335"),
    Normal("capture out", "Kavro_CaptureCardOut", "02303030334350310320"),
    Normal("eject out, no card", "Kavro_EjectCardOut", "02303030334443310334").Gives(0x45),
    Normal("enable", "Kavro_EnableWork", "0230303033454E310338").With('1'),
    Normal("auto-eject time", "Kavro_SetAutoEjectTime", "02303030335354350330").With('5'),
    Normal("termination position", "Kavro_SetCardTerminationPos", "02303030335350300331").With('0'),
    Normal("baud 38400", "Kavro_SetBaud", "02303030335342350326").With(38400),
    Normal("baud 9600", "Kavro_SetBaud", "02303030335342330320").With(9600),
    Normal("state after settings", "Kavro_QueryState", kStateFrame).HandsBack("333135303331"),
    Normal("address query", "Kavro_GetMacAddr", kAddressQueryFrame).HandsBack("00"),
    Normal("address change 0 to 12", "Kavro_SetMacAddr", "023030303553413031320325").With(12),
    Normal("address query after change", "Kavro_GetMacAddr", kAddressQueryFrame).HandsBack("0C"),
    Normal("initialise to 5", "Kavro_MacInit", "023939303744493030353132033D").To(5).With('1', '2'),
    Normal("initialise to 0", "Kavro_MacInit", "0239393037444930303031320338").To(0).With('1', '2'),

    Refused("address 16", "Kavro_QueryState").To(16),
    Refused("address 255", "Kavro_CaptureCardOut").To(255),
    Refused("baud 57600", "Kavro_SetBaud").With(57600),
    Refused("new address 16", "Kavro_SetMacAddr").With(16),
    Refused("initialise address 16", "Kavro_MacInit").To(16).With('1', '2'),

    StateWith("negative reply", "negative=0x45").Gives(0x45).Lines(4),
    Case("negative reply to the address change", "Kavro_SetMacAddr").With(1).Unit("negative=0x45")
        .Sends("023030303553413030310327").Gives(0x45).Lines(4),
    StateWith("negative reply, code 20", "negative=0x14").Gives(KV_ERR_BCC).Lines(4),
    StateWith("negative reply, code 0", "negative=0x00").Gives(KV_ERR_PROTOCOL).Lines(4),
    StateWith("negative reply, code 255", "negative=0xFF").Gives(255).Lines(4),
    StateWith("NAK", "nak").Gives(KV_ERR_PROTOCOL).Lines(2),
    StateWith("bad block check", "bad-bcc").Gives(KV_ERR_BCC).Lines(4),
    StateWith("echo mismatch", "echo=X").Gives(KV_ERR_PROTOCOL).Lines(4),
    StateWith("surplus byte", "surplus=1").Gives(KV_ERR_PROTOCOL).Lines(3),
    StateWith("junk after the ACK", "junk=414243").HandsBack("333135303331").Lines(4),
    StateWith("length past the reply area", "length=3A30").Gives(KV_ERR_PROTOCOL).Lines(3),
    ResetWith("length 99 past the reset area", "length=3939").Gives(KV_ERR_PROTOCOL).Lines(3),
    StateWith("header not STX", "raw=4130303034").Gives(KV_ERR_PROTOCOL).Lines(3),
    StateWith("length -1, block check right", "raw=023030302F1D").Gives(KV_ERR_PROTOCOL).Lines(4),
    StateWith("length -1, block check wrong", "raw=023030302FE2").Gives(KV_ERR_BCC).Lines(4),
    StateWith("length -2", "raw=023030302E").Gives(KV_ERR_BCC).Lines(4),
    StateWith("length -3", "raw=023030302D").Gives(KV_ERR_PROTOCOL).Lines(3),
    StateWith("late ACK, standard timing", "ack-delay=300").HandsBack("333135303331").Lines(4),
    ResetWith("late ACK, reset timing", "ack-delay=300").Gives(KV_ERR_PROTOCOL).Lines(1)
        .Waits(200).Settle(300),
    ResetWith("late reply, reset timing", "reply-delay=400").Gives(KV_ERR_PROTOCOL).Lines(3)
        .Waits(200).Settle(400),
    ResetWith("no ACK", "silent").Gives(KV_ERR_PROTOCOL).Lines(1).Waits(200),
    ResetWith("reply one byte short", "truncate=1").Gives(KV_ERR_PROTOCOL).Lines(3).Waits(8000),
    Normal("reset after the faults", "Kavro_Reset", kResetFrame).HandsBack(kIdentification),
};

inline constexpr WireCase kLineEndCases[] = {
    StateWith("hang-up on the command", "hangup=command").Gives(KV_ERR_PROTOCOL).Lines(1),
    StateWith("hang-up after the ENQ", "hangup=enq").Gives(KV_ERR_PROTOCOL).Lines(3),
};
// clang-format on

// The bytes of a hex field of a case (none for nullptr).
// The rate the host's port must run at after this case, or 0 when it stays:
// a positive baud command moves the unit to the new rate after its reply.
inline unsigned HostRateAfter(const WireCase &c) {
  return c.result == KV_OK && std::string(c.command) == "Kavro_SetBaud" ? c.value : 0;
}

inline hex::Bytes BytesOf(const char *hex_text) {
  if (!hex_text) return {};
  return hex::Parse(hex_text).value_or(hex::Bytes{});
}

// Bytes after the ACK that the unit's behaviour adds ("junk=...").
inline size_t JunkAfterAck(const WireCase &c) {
  const std::string f = c.fault ? c.fault : "";
  const size_t at = f.find("junk=");
  if (at == std::string::npos) return 0;
  return BytesOf(f.substr(at + 5, f.find(' ', at) - at - 5).c_str()).size();
}

// The trace a case must leave, rebuilt from every byte the unit received
// (rx) and sent (tx): its first trace_lines of the command frame, the ACK,
// the ENQ and the reply.
inline std::string ExpectedTrace(const WireCase &c, const hex::Bytes &rx, const hex::Bytes &tx) {
  const size_t frame = BytesOf(c.frame).size(), junk = JunkAfterAck(c);
  const auto part = [](const hex::Bytes &b, size_t from, size_t to) {
    to = to < b.size() ? to : b.size();
    return hex::Bytes(b.begin() + static_cast<long>(from < to ? from : to),
                      b.begin() + static_cast<long>(to));
  };
  std::string want;
  if (c.trace_lines >= 1) want += expected::TraceLine("TX: ", part(rx, 0, frame));
  if (c.trace_lines >= 2) want += expected::TraceLine("RX: ", part(tx, 0, 3));
  if (c.trace_lines >= 3) want += expected::TraceLine("TX: ", part(rx, frame, frame + 3));
  if (c.trace_lines >= 4) want += expected::TraceLine("RX: ", part(tx, 3 + junk, tx.size()));
  return want;
}

} // namespace kavro::e2e

#endif /* KAVRO_E2E_CASES_H */
