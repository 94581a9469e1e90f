// Every command export end to end against the simulated unit on a
// pseudo-terminal: frames, replies, hand-backs, traces, argument checks,
// negative replies and the failures of the reply exchange.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "commands/byte_grammar.h"
#include "commands/export_calls.h"
#include "e2e_cases.h"
#include "unit_fixture.h"

using kavro::sim::Bytes;
using kavro::sim::CardPosition;
using kavro::sim::Model;
using Clock = std::chrono::steady_clock;

namespace {

// Fill for result areas before a call: a byte that still holds it afterwards was not written.
constexpr uint8_t kGuard = 0xA5;

// One successful call of each export and the frame it must send: each
// normal exchange of the wire cases with its own frame, against a fresh unit.
struct Call {
  std::string name;
  const char *export_name;
  kavro::commands::CommandArgs args;
  const char *frame;
};

// Built once from the wire cases, on first use, so it is ready when the suite below is
// instantiated. The cases' expected results are not carried over: "eject out, no card" gives 0x45
// in its own sequence, but the test here expects KV_OK because its unit is fresh.
const std::vector<Call> &Commands() {
  static const std::vector<Call> calls = [] {
    std::vector<Call> out;
    for (const kavro::e2e::WireCase &c : kavro::e2e::kCases) {
      // Refused cases have neither frame nor fault, and injected faults would not give a complete
      // exchange, so both kinds drop out.
      if (!c.frame || !c.fault || std::strcmp(c.fault, "none") != 0) continue;
      bool seen = false;
      for (const Call &o : out)
        seen = seen || std::strcmp(o.frame, c.frame) == 0;
      // The same frame on a fresh unit would repeat the same test. The three state queries leave
      // one entry, while the two baud cases differ in their frames and both stay.
      if (seen) continue;
      std::string name;
      // GoogleTest accepts no spaces or punctuation in a parameter's name: "state, card inside"
      // would become "statecardinside".
      for (const char *p = c.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      out.push_back({name, c.command, {uint8_t(c.address), c.value, uint8_t(c.second)}, c.frame});
    }
    return out;
  }();
  return calls;
}

// The four trace lines of a complete exchange, rebuilt from what the unit
// received and sent.
std::string FullTrace(const Bytes &frame, const Bytes &received, const Bytes &sent) {
  // Needs at least 3 bytes in sent and the whole frame in received, or the iterators run out of
  // range. With a 10-byte frame the unit receives 13 bytes: the frame, then the 3 of the ENQ. What
  // it sends splits the same way, 3 for the ACK and the rest for the reply.
  const Bytes ack(sent.begin(), sent.begin() + 3);
  const Bytes enq(received.begin() + frame.size(), received.end());
  const Bytes reply(sent.begin() + 3, sent.end());
  return Line("TX: ", frame) + Line("RX: ", ack) + Line("TX: ", enq) + Line("RX: ", reply);
}

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the raw bytes
// of the struct.
void PrintTo(const Call &c, std::ostream *os) { *os << c.name; }

} // namespace

class EveryCommand : public ::testing::TestWithParam<Call> {};

TEST_P(EveryCommand, SendsItsFrameAndTracesTheWholeExchange) {
  const Call &c = GetParam();
  UnitLine line;
  uint8_t out[40];
  std::memset(out, kGuard, sizeof out);
  // The 8 bytes past KV_TRACE_SIZE_MAX keep their 'Z' unless a command writes beyond the size it
  // may use.
  char trace[KV_TRACE_SIZE_MAX + 8];
  std::memset(trace, 'Z', sizeof trace);

  EXPECT_EQ(CallExport(c.export_name, line.port, c.args, out, trace), KV_OK);
  const Bytes frame = *kavro::hex::Parse(c.frame);
  const Bytes received = line.unit->Received();
  // Must stop the test on failure, since the checks below index and slice received by the frame's
  // size.
  ASSERT_EQ(received.size(), frame.size() + 3);
  EXPECT_EQ(Bytes(received.begin(), received.begin() + long(frame.size())), frame);
  const Bytes sent = line.unit->Sent();
  EXPECT_EQ(received[frame.size()], 0x05);
  // The ENQ repeats the two address bytes of the unit's ACK, whatever address the command was sent
  // to.
  EXPECT_EQ(received[frame.size() + 1], sent[1]);
  EXPECT_EQ(received[frame.size() + 2], sent[2]);
  EXPECT_EQ(std::string(trace), FullTrace(frame, received, sent));
  EXPECT_EQ(trace[KV_TRACE_SIZE_MAX], 'Z');
}

INSTANTIATE_TEST_SUITE_P(Exports, EveryCommand, ::testing::ValuesIn(Commands()),
                         [](const ::testing::TestParamInfo<Call> &i) { return i.param.name; });

// Guards the derived list: a catalogue record without a normal wire case would otherwise go
// untested in silence.
TEST(EveryCommand, EachCatalogueRecordHasItsCase) {
  for (const kavro::commands::CommandRecord &cmd : kavro::commands::kCatalogue) {
    bool found = false;
    for (const Call &c : Commands())
      found = found || std::strcmp(c.export_name, cmd.export_name) == 0;
    EXPECT_TRUE(found) << cmd.export_name;
  }
}

TEST(HandBack, StateResetAndAddressFillExactlyTheirAreas) {
  UnitLine line;
  uint8_t area[40];
  char trace[KV_TRACE_SIZE_MAX];

  std::memset(area, kGuard, sizeof area);
  ASSERT_EQ(Kavro_QueryState(line.port, 0, area, trace), KV_OK);
  // The six state characters come back as text, without a NUL, so the seventh byte must still be
  // the guard.
  EXPECT_EQ(Bytes(area, area + 6), (Bytes{'1', '1', '0', '0', '3', '0'}));
  EXPECT_EQ(area[6], kGuard);

  std::memset(area, kGuard, sizeof area);
  ASSERT_EQ(Kavro_Reset(line.port, 0, area, trace), KV_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 16), "KAVRO-SIM  V1.00");
  EXPECT_EQ(area[16], kGuard);

  // A short positive reset reply: bytes past it are the zero fill.
  line.Fault(RawReply({0x02, '0', '0', '0', '5', 'P', 'R', 'S', '0', 'A', 0x03}));
  std::memset(area, kGuard, sizeof area);
  ASSERT_EQ(Kavro_Reset(line.port, 0, area, trace), KV_OK) << trace;
  EXPECT_EQ(area[0], 'A');
  EXPECT_EQ(area[1], 0x03); // ETX, then the block check
  // The area starts at offset 9 of the reply. Here 'A' is at 9, ETX at 10 and the block check at
  // 11, which is area[2]; the zero fill therefore begins at area[3].
  for (int i = 3; i < 16; ++i)
    EXPECT_EQ(area[i], 0) << i;
  EXPECT_EQ(area[16], kGuard);

  std::memset(area, kGuard, sizeof area);
  line.Fault(RawReply({0x02, '0', '0', '0', '6', 'P', 'G', 'A', '0', '1', '2', 0x03}));
  ASSERT_EQ(Kavro_GetMacAddr(line.port, area, trace), KV_OK) << trace;
  // The reply's two digits '1' and '2' are handed back as one number, 12, not as text.
  EXPECT_EQ(area[0], 12);
  EXPECT_EQ(area[1], kGuard);
}

TEST(HandBack, AddressCommandsChangeTheUnit) {
  UnitLine line;
  char trace[KV_TRACE_SIZE_MAX];
  uint8_t address = 0xFF;
  ASSERT_EQ(Kavro_SetMacAddr(line.port, 0, 12, trace), KV_OK);
  ASSERT_EQ(Kavro_GetMacAddr(line.port, &address, trace), KV_OK);
  EXPECT_EQ(address, 12);
  uint8_t info[KV_RESET_INFO_SIZE];
  // The unit now answers to 12, so a frame for address 0 gets no ACK. Reset has the short timing,
  // which keeps this wait to about 200 ms.
  EXPECT_EQ(Kavro_Reset(line.port, 0, info, trace), KV_ERR_PROTOCOL) << "old address";
  // This still reaches the unit at 12: the frame goes to the broadcast address, and 3 is the new
  // address it carries.
  ASSERT_EQ(Kavro_MacInit(line.port, 3, '7', '8', trace), KV_OK);
  ASSERT_EQ(Kavro_GetMacAddr(line.port, &address, trace), KV_OK);
  EXPECT_EQ(address, 3);
}

TEST(ArgumentChecks, BadArgumentsSendNothingAndLeaveTheTraceAlone) {
  UnitLine line;
  // Big enough only because a refused call must not write a trace.
  char trace[16] = "untouched";
  uint8_t area[KV_RESET_INFO_SIZE];
  for (const kavro::commands::CommandRecord &cmd : kavro::commands::kCatalogue) {
    if (!cmd.takes_address) continue;
    for (uint8_t address : {16, 99, 255}) {
      // A baud command gets a supported rate, so that its refusal comes from the address and not
      // from the rate.
      const uint32_t value = cmd.param == kavro::commands::ParamShape::Rate ? 9600 : '1';
      EXPECT_EQ(kavro::commands::CallExport(cmd, line.port, {address, value, '2'}, area, trace),
                KV_ERR_PARAM)
          << cmd.export_name << " " << +address;
    }
  }
  for (uint32_t baud : {0u, 600u, 57600u, 115200u})
    EXPECT_EQ(Kavro_SetBaud(line.port, 0, baud, trace), KV_ERR_PARAM) << baud;
  EXPECT_EQ(Kavro_SetMacAddr(line.port, 0, 16, trace), KV_ERR_PARAM);
  EXPECT_EQ(Kavro_SetMacAddr(line.port, 15, 255, trace), KV_ERR_PARAM);
  EXPECT_STREQ(trace, "untouched");
  // Covers all the calls above at once, as they share this unit.
  EXPECT_TRUE(line.unit->Received().empty());
}

TEST(NegativeReplies, ReturnTheCodeByteAtTheCommandsOffset) {
  UnitLine line;
  char trace[KV_TRACE_SIZE_MAX];
  uint8_t state[KV_STATE_SIZE + 1];

  // The simulated unit's own refusal: no card to eject.
  Model empty = UnitLine::EnabledWithCard();
  // The unit must be without a card for the eject to be refused; its code 0x45 then comes back as
  // the function's result.
  empty.card = CardPosition::None;
  line.unit->SetModel(empty);
  EXPECT_EQ(Kavro_EjectCardOut(line.port, 0, trace), 0x45);

  const struct {
    const char *fault;
    int state_result;    // Kavro_QueryState: code at offset 9
    int set_addr_result; // Kavro_SetMacAddr: code at offset 10
  } cases[] = {
      {"negative=0x45", 0x45, 0x45},
      {"negative=0x14", KV_ERR_BCC, KV_ERR_BCC}, // code 20 reads as 20
      {"negative=0xFF", 255, 255},
      // Code byte 0 in a negative reply is not success.
      {"negative=0x00", KV_ERR_PROTOCOL, KV_ERR_PROTOCOL},
  };
  for (const auto &c : cases) {
    std::memset(state, kGuard, sizeof state);
    // A fault serves one exchange, so it is queued again before the second command.
    line.Fault(c.fault);
    EXPECT_EQ(Kavro_QueryState(line.port, 0, state, trace), c.state_result) << c.fault;
    // A negative reply hands nothing back, so even the state bytes keep the guard.
    for (uint8_t b : state)
      EXPECT_EQ(b, kGuard) << c.fault;
    line.Fault(c.fault);
    EXPECT_EQ(Kavro_SetMacAddr(line.port, 0, 1, trace), c.set_addr_result) << c.fault;
  }

  // One reply with 'A' at offset 9 and 'B' at offset 10, to each command.
  line.Fault(RawReply({0x02, '0', '0', '0', '6', 'N', 'S', 'A', '0', 'A', 'B', 0x03}));
  // Counting from STX at 0, 'N' is at 5, 'A' at 9 and 'B' at 10. The address change reads its code
  // at 10 and the state query at 9, so the same layout gives each a different result.
  EXPECT_EQ(Kavro_SetMacAddr(line.port, 0, 1, trace), 'B');
  line.Fault(RawReply({0x02, '0', '0', '0', '6', 'N', 'A', 'P', '0', 'A', 'B', 0x03}));
  EXPECT_EQ(Kavro_QueryState(line.port, 0, state, trace), 'A');
}

TEST(NullHandle, ACommandOnAFailedOpenFailsCleanly) {
  char trace[KV_TRACE_SIZE_MAX];
  uint8_t state[KV_STATE_SIZE];
  // A null handle is not a parameter error: the frame is built and traced before the exchange
  // fails, which leaves one TX line and no RX line.
  EXPECT_EQ(Kavro_QueryState(nullptr, 0, state, trace), KV_ERR_PROTOCOL);
  EXPECT_STREQ(trace, "TX: 02 30 30 30 33 41 50 30 03 23 \r\n");
  EXPECT_EQ(Kavro_CommClose(nullptr), KV_ERR_CLOSE);
}

// A typed byte: a bare printable character means itself, so does a quoted
// one, 0x takes one or two hex digits; nothing else is a byte.
TEST(ByteGrammar, EachFormGivesItsByteAndEverythingElseIsRefused) {
  // The close pairs mark the borders: "0" is the character 0x30 but "0x" lacks a digit, "'''" is a
  // quoted quote but "''" is empty, and "49" is refused as two characters, not read as a decimal
  // number.
  const struct {
    const char *text;
    int byte; // -1: refused
  } cases[] = {
      {"1", 0x31},   {"E", 0x45},    {" ", 0x20},      {"~", 0x7E},    {"x", 0x78}, {"'1'", 0x31},
      {"'''", 0x27}, {"0x31", 0x31}, {"0X1", 0x01},    {"0xff", 0xFF}, {"0", 0x30}, {"49", -1},
      {"", -1},      {"0x", -1},     {"0x100", -1},    {"0xg1", -1},   {"'1", -1},  {"''", -1},
      {"\t", -1},    {"\x7F", -1},   {"\xC3\xA9", -1}, {"\xE9", -1},   {"1 ", -1},  {"-1", -1},
  };
  for (const auto &c : cases) {
    const std::optional<uint8_t> got = kavro::commands::ParseByte(c.text);
    // A refusal must give no value at all, since 0 would be a valid byte.
    if (c.byte < 0)
      EXPECT_FALSE(got.has_value()) << "'" << c.text << "'";
    else
      EXPECT_EQ(got, std::optional<uint8_t>(static_cast<uint8_t>(c.byte))) << "'" << c.text << "'";
  }
}
