// Every command export end to end against the simulated unit on a
// pseudo-terminal: frames, replies, hand-backs, traces, argument checks,
// negative replies and the failures of the reply exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "unit_fixture.h"

using kavro::sim::Bytes;
using kavro::sim::CardPosition;
using kavro::sim::Model;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kGuard = 0xA5;

struct Call {
  const char *name;
  // Runs the command with an output area (may be unused) and trace buffer.
  std::function<int(HANDLE, uint8_t *, char *)> run;
  Bytes frame;
};

const std::vector<Call> &Commands() {
  static const std::vector<Call> calls = {
      {"CaptureCardOut",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_CaptureCardOut(h, 0, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x43, 0x50, 0x31, 0x03, 0x20}},
      {"CaptureCardBack",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_CaptureCardBack(h, 0, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x43, 0x50, 0x30, 0x03, 0x21}},
      {"EjectCardOut",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_EjectCardOut(h, 0, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x44, 0x43, 0x31, 0x03, 0x34}},
      {"EjectCardFront",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_EjectCardFront(h, 0, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x44, 0x43, 0x30, 0x03, 0x35}},
      {"EnableWork",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_EnableWork(h, 0, 0x31, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x45, 0x4E, 0x31, 0x03, 0x38}},
      {"SetAutoEjectTime",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_SetAutoEjectTime(h, 0, 0x35, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x53, 0x54, 0x35, 0x03, 0x30}},
      {"SetCardTerminationPos",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_SetCardTerminationPos(h, 0, 0x30, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x53, 0x50, 0x30, 0x03, 0x31}},
      {"SetBaud9600",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_SetBaud(h, 0, 9600, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x53, 0x42, 0x33, 0x03, 0x20}},
      {"SetBaud38400",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_SetBaud(h, 0, 38400, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x53, 0x42, 0x35, 0x03, 0x26}},
      {"QueryState",
       [](HANDLE h, uint8_t *o, char *t) { return Kavro_QueryState(h, 0, o, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x41, 0x50, 0x30, 0x03, 0x23}},
      {"Reset",
       [](HANDLE h, uint8_t *o, char *t) { return Kavro_Reset(h, 0, o, t); },
       {0x02, 0x30, 0x30, 0x30, 0x33, 0x52, 0x53, 0x30, 0x03, 0x33}},
      {"GetMacAddr",
       [](HANDLE h, uint8_t *o, char *t) { return Kavro_GetMacAddr(h, o, t); },
       {0x02, 0x39, 0x39, 0x30, 0x33, 0x47, 0x41, 0x30, 0x03, 0x34}},
      {"SetMacAddr",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_SetMacAddr(h, 0, 12, t); },
       {0x02, 0x30, 0x30, 0x30, 0x35, 0x53, 0x41, 0x30, 0x31, 0x32, 0x03, 0x25}},
      {"MacInit",
       [](HANDLE h, uint8_t *, char *t) { return Kavro_MacInit(h, 5, 0x31, 0x32, t); },
       {0x02, 0x39, 0x39, 0x30, 0x37, 0x44, 0x49, 0x30, 0x30, 0x35, 0x31, 0x32, 0x03, 0x3D}},
  };
  return calls;
}

// The four trace lines of a complete exchange, rebuilt from what the unit
// received and sent.
std::string FullTrace(const Bytes &frame, const Bytes &received, const Bytes &sent) {
  const Bytes ack(sent.begin(), sent.begin() + 3);
  const Bytes enq(received.begin() + frame.size(), received.end());
  const Bytes reply(sent.begin() + 3, sent.end());
  return Line("TX: ", frame) + Line("RX: ", ack) + Line("TX: ", enq) + Line("RX: ", reply);
}

void PrintTo(const Call &c, std::ostream *os) { *os << c.name; }

} // namespace

class EveryCommand : public ::testing::TestWithParam<Call> {};

TEST_P(EveryCommand, SendsItsFrameAndTracesTheWholeExchange) {
  const Call &c = GetParam();
  UnitLine line;
  uint8_t out[40];
  std::memset(out, kGuard, sizeof out);
  char trace[KV_TRACE_SIZE_MAX + 8];
  std::memset(trace, 'Z', sizeof trace);

  EXPECT_EQ(c.run(line.port, out, trace), KV_OK);
  const Bytes received = line.unit->Received();
  ASSERT_EQ(received.size(), c.frame.size() + 3);
  EXPECT_EQ(Bytes(received.begin(), received.begin() + c.frame.size()), c.frame);
  const Bytes sent = line.unit->Sent();
  EXPECT_EQ(received[c.frame.size()], 0x05);
  EXPECT_EQ(received[c.frame.size() + 1], sent[1]);
  EXPECT_EQ(received[c.frame.size() + 2], sent[2]);
  EXPECT_EQ(std::string(trace), FullTrace(c.frame, received, sent));
  EXPECT_EQ(trace[KV_TRACE_SIZE_MAX], 'Z');
}

INSTANTIATE_TEST_SUITE_P(Exports, EveryCommand, ::testing::ValuesIn(Commands()),
                         [](const ::testing::TestParamInfo<Call> &i) { return i.param.name; });

TEST(HandBack, StateResetAndAddressFillExactlyTheirAreas) {
  UnitLine line;
  uint8_t area[40];
  char trace[KV_TRACE_SIZE_MAX];

  std::memset(area, kGuard, sizeof area);
  ASSERT_EQ(Kavro_QueryState(line.port, 0, area, trace), KV_OK);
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
  for (int i = 3; i < 16; ++i)
    EXPECT_EQ(area[i], 0) << i;
  EXPECT_EQ(area[16], kGuard);

  std::memset(area, kGuard, sizeof area);
  line.Fault(RawReply({0x02, '0', '0', '0', '6', 'P', 'G', 'A', '0', '1', '2', 0x03}));
  ASSERT_EQ(Kavro_GetMacAddr(line.port, area, trace), KV_OK) << trace;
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
  EXPECT_EQ(Kavro_Reset(line.port, 0, info, trace), KV_ERR_PROTOCOL) << "old address";
  ASSERT_EQ(Kavro_MacInit(line.port, 3, '7', '8', trace), KV_OK);
  ASSERT_EQ(Kavro_GetMacAddr(line.port, &address, trace), KV_OK);
  EXPECT_EQ(address, 3);
}

TEST(ArgumentChecks, BadArgumentsSendNothingAndLeaveTheTraceAlone) {
  UnitLine line;
  const std::vector<std::function<int(HANDLE, uint8_t, char *)>> with_address = {
      [](HANDLE h, uint8_t a, char *t) { return Kavro_CaptureCardOut(h, a, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_CaptureCardBack(h, a, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_EjectCardOut(h, a, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_EjectCardFront(h, a, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_EnableWork(h, a, '1', t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_SetAutoEjectTime(h, a, '1', t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_SetCardTerminationPos(h, a, '1', t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_SetBaud(h, a, 9600, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_QueryState(h, a, nullptr, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_Reset(h, a, nullptr, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_SetMacAddr(h, a, 1, t); },
      [](HANDLE h, uint8_t a, char *t) { return Kavro_MacInit(h, a, '1', '2', t); },
  };
  char trace[16] = "untouched";
  for (size_t i = 0; i < with_address.size(); ++i) {
    for (uint8_t address : {16, 99, 255}) {
      EXPECT_EQ(with_address[i](line.port, address, trace), KV_ERR_PARAM) << i << " " << +address;
    }
  }
  for (uint32_t baud : {0u, 600u, 57600u, 115200u})
    EXPECT_EQ(Kavro_SetBaud(line.port, 0, baud, trace), KV_ERR_PARAM) << baud;
  EXPECT_EQ(Kavro_SetMacAddr(line.port, 0, 16, trace), KV_ERR_PARAM);
  EXPECT_EQ(Kavro_SetMacAddr(line.port, 15, 255, trace), KV_ERR_PARAM);
  EXPECT_STREQ(trace, "untouched");
  EXPECT_TRUE(line.unit->Received().empty());
}

TEST(NegativeReplies, ReturnTheCodeByteAtTheCommandsOffset) {
  UnitLine line;
  char trace[KV_TRACE_SIZE_MAX];
  uint8_t state[KV_STATE_SIZE + 1];

  // The simulated unit's own refusal: no card to eject.
  Model empty = UnitLine::EnabledWithCard();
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
    line.Fault(c.fault);
    EXPECT_EQ(Kavro_QueryState(line.port, 0, state, trace), c.state_result) << c.fault;
    for (uint8_t b : state)
      EXPECT_EQ(b, kGuard) << c.fault;
    line.Fault(c.fault);
    EXPECT_EQ(Kavro_SetMacAddr(line.port, 0, 1, trace), c.set_addr_result) << c.fault;
  }

  // One reply with 'A' at offset 9 and 'B' at offset 10, to each command.
  line.Fault(RawReply({0x02, '0', '0', '0', '6', 'N', 'S', 'A', '0', 'A', 'B', 0x03}));
  EXPECT_EQ(Kavro_SetMacAddr(line.port, 0, 1, trace), 'B');
  line.Fault(RawReply({0x02, '0', '0', '0', '6', 'N', 'A', 'P', '0', 'A', 'B', 0x03}));
  EXPECT_EQ(Kavro_QueryState(line.port, 0, state, trace), 'A');
}

TEST(NullHandle, ACommandOnAFailedOpenFailsCleanly) {
  char trace[KV_TRACE_SIZE_MAX];
  uint8_t state[KV_STATE_SIZE];
  EXPECT_EQ(Kavro_QueryState(nullptr, 0, state, trace), KV_ERR_PROTOCOL);
  EXPECT_STREQ(trace, "TX: 02 30 30 30 33 41 50 30 03 23 \r\n");
  EXPECT_EQ(Kavro_CommClose(nullptr), KV_ERR_CLOSE);
}
