// The reply exchange under the unit's faults: each failure's result and the
// trace it leaves, time-outs across a wrapping tick counter, and commands on
// two ports from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "commands/run_command.h"
#include "port/port.h"
#include "port/system_calls.h"
#include "protocol/exchange.h"
#include "pty_fixture.h"
#include "unit_fixture.h"

using kavro::sim::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> Tags(const std::string &trace) {
  std::vector<std::string> tags;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line))
    tags.push_back(line.substr(0, 3));
  return tags;
}

enum class Cmd { QueryState, Reset };

struct FailureCase {
  const char *name;
  Cmd cmd;
  std::string fault;
  int result;
  std::vector<std::string> tags; // trace lines: "TX:" / "RX:"
  bool enq_sent;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> kTxOnly = {"TX:"};
const std::vector<std::string> kAckOnly = {"TX:", "RX:"};
const std::vector<std::string> kUpToEnq = {"TX:", "RX:", "TX:"};
const std::vector<std::string> kAll = {"TX:", "RX:", "TX:", "RX:"};

int RunCmd(const UnitLine &line, Cmd cmd, char *trace) {
  uint8_t area[KV_RESET_INFO_SIZE];
  return cmd == Cmd::Reset ? Kavro_Reset(line.port, 0, area, trace)
                           : Kavro_QueryState(line.port, 0, area, trace);
}

} // namespace

class ExchangeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailure, GivesItsResultAndLeavesItsTrace) {
  const FailureCase &c = GetParam();
  UnitLine line;
  line.Fault(c.fault);
  char trace[KV_TRACE_SIZE_MAX + 1];
  std::memset(trace, 'Z', sizeof trace);
  EXPECT_EQ(RunCmd(line, c.cmd, trace), c.result);
  EXPECT_EQ(Tags(trace), c.tags) << trace;
  EXPECT_EQ(trace[KV_TRACE_SIZE_MAX], 'Z');
  const Bytes received = line.unit->Received();
  EXPECT_EQ(received.size() > 10, c.enq_sent);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExchangeFailure,
    ::testing::Values(
        FailureCase{"Nak", Cmd::QueryState, "nak", -1, kAckOnly, false},
        FailureCase{"NoAck", Cmd::Reset, "silent", -1, kTxOnly, false},
        FailureCase{"LateAckUnderResetTiming", Cmd::Reset, "ack-delay=300", -1, kTxOnly, false},
        FailureCase{"LateAckUnderStandardTiming", Cmd::QueryState, "ack-delay=300", 0, kAll, true},
        FailureCase{"LateHeaderUnderResetTiming", Cmd::Reset, "reply-delay=400", -1, kUpToEnq,
                    true},
        FailureCase{"HeaderNotStx", Cmd::QueryState, "raw=4130303034", -1, kUpToEnq, true},
        FailureCase{"SurplusByte", Cmd::QueryState, "surplus=1", -1, kUpToEnq, true},
        FailureCase{"BadBlockCheck", Cmd::QueryState, "bad-bcc", KV_ERR_BCC, kAll, true},
        FailureCase{"EchoMismatch", Cmd::QueryState, "echo=X", -1, kAll, true},
        FailureCase{"JunkAfterAckIsPurged", Cmd::QueryState, "junk=41424344", 0, kAll, true},
        FailureCase{"LengthPastReplyArea", Cmd::QueryState, "length=3A30", -1, kUpToEnq, true},
        FailureCase{"Length99PastResetArea", Cmd::Reset, "length=3939", -1, kUpToEnq, true},
        FailureCase{"LengthMinus1GoodBcc", Cmd::QueryState, RawReply({2, '0', '0', '0', 0x2F}), -1,
                    kAll, true},
        FailureCase{"LengthMinus1BadBcc", Cmd::QueryState,
                    RawReply({2, '0', '0', '0', 0x2F}, false), KV_ERR_BCC, kAll, true},
        FailureCase{"LengthMinus2", Cmd::QueryState, "raw=023030302E", KV_ERR_BCC, kAll, true},
        FailureCase{"LengthMinus3", Cmd::QueryState, "raw=023030302D", -1, kUpToEnq, true},
        FailureCase{"HangUpAfterEnq", Cmd::QueryState, "hangup", -1, kUpToEnq, true},
        FailureCase{"HangUpOnCommand", Cmd::QueryState, "hangup=command", -1, kTxOnly, false},
        FailureCase{"TruncatedReply", Cmd::Reset, "truncate=1", -1, kUpToEnq, true}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return i.param.name; });

TEST(ExchangeFailure, AHangUpEndsTheExchangeAtOnce) {
  for (const char *fault : {"hangup=command", "hangup=ack", "hangup"}) {
    UnitLine line;
    line.Fault(fault);
    char trace[KV_TRACE_SIZE_MAX];
    const auto start = Clock::now();
    EXPECT_EQ(RunCmd(line, Cmd::QueryState, trace), KV_ERR_PROTOCOL) << fault;
    EXPECT_LT(MsSince(start), 2000) << fault << ": no 8 s wait";
  }
}

TEST(ReplyFrame, AnEmptyTextIsASevenByteFrame) {
  UnitLine line;
  line.Fault(RawReply({2, '0', '0', '0', '0', 3}));
  uint8_t frame[] = {0x02, '0', '0', '0', '3', 'A', 'P', '0', 0x03, 0x23};
  kavro::port::Handle port = kavro::port::CommAcquire(line.port);
  kavro::port::CommPurgeRx(port);
  ASSERT_EQ(kavro::port::CommWrite(port, frame, sizeof frame), KV_OK);
  uint8_t reply[20] = {};
  EXPECT_EQ(
      kavro::protocol::ReceiveReply(port, reply, sizeof reply, kavro::protocol::StandardTiming),
      KV_OK);
  kavro::port::CommRelease(line.port);
  EXPECT_EQ(std::string(kavro::protocol::ExchangeTrace()).substr(30),
            "RX: 02 30 30 30 30 03 01 \r\n");
}

TEST(CallerTrace, ASecondCommandReplacesTheFirstTrace) {
  UnitLine line;
  char trace[KV_TRACE_SIZE_MAX];
  line.Fault("bad-bcc");
  ASSERT_EQ(RunCmd(line, Cmd::QueryState, trace), KV_ERR_BCC);
  ASSERT_EQ(RunCmd(line, Cmd::QueryState, trace), KV_OK);
  EXPECT_EQ(Tags(trace), kAll);
  EXPECT_EQ(std::string(trace).rfind("TX: 02 30 30 30 33 41 50 30 03 23 \r\n", 0), 0u);
}

namespace {
// The monotonic clock moved forward so that the 32-bit tick count wraps
// ms_before_wrap milliseconds from now.
std::atomic<uint64_t> g_clock_shift_ms{0};
int ShiftedClock(clockid_t clock, timespec *now) {
  const int r = kavro::port::kSystemCalls.clock_gettime(clock, now);
  const uint64_t ms = g_clock_shift_ms.load();
  now->tv_sec += static_cast<time_t>(ms / 1000);
  now->tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (now->tv_nsec >= 1000000000) {
    now->tv_nsec -= 1000000000;
    ++now->tv_sec;
  }
  return r;
}
struct TickWrapScope {
  explicit TickWrapScope(uint32_t ms_before_wrap) {
    g_clock_shift_ms = 0;
    const uint32_t now = kavro::port::CommTickCount();
    g_clock_shift_ms = static_cast<uint32_t>(0xFFFFFFFFu - ms_before_wrap - now);
    kavro::port::Sys().clock_gettime = ShiftedClock;
  }
  ~TickWrapScope() { kavro::port::Sys().clock_gettime = kavro::port::kSystemCalls.clock_gettime; }
};
} // namespace

TEST(TickCounter, AWrapDuringAWaitGivesNoFalseTimeOutAndHidesNoRealOne) {
  UnitLine line;
  char trace[KV_TRACE_SIZE_MAX];
  {
    // The counter wraps 50 ms into a 300 ms wait for the reply.
    TickWrapScope wrap(50);
    line.Fault("reply-delay=300");
    const uint32_t before = kavro::port::CommTickCount();
    EXPECT_EQ(RunCmd(line, Cmd::QueryState, trace), KV_OK) << trace;
    EXPECT_LT(kavro::port::CommTickCount(), before) << "the counter wrapped";
  }
  {
    // A 400 ms late ACK under the 200 ms reset timing, wrap 100 ms in.
    TickWrapScope wrap(100);
    line.Fault("ack-delay=400");
    const auto start = Clock::now();
    EXPECT_EQ(RunCmd(line, Cmd::Reset, trace), KV_ERR_PROTOCOL);
    const double ms = MsSince(start);
    EXPECT_GT(ms, 190);
    EXPECT_LT(ms, 390);
  }
}

TEST(Threads, TwoPortsInTwoThreadsKeepTheirOwnTraces) {
  kavro::sim::Model m1 = UnitLine::EnabledWithCard(), m2 = m1;
  m1.address = 1;
  m2.address = 2;
  UnitLine one(m1), two(m2);
  auto worker = [](const UnitLine *line, uint8_t address, int *failures) {
    const std::string own = address == 1 ? "30 31 " : "30 32 ";
    for (int i = 0; i < 100; ++i) {
      char trace[KV_TRACE_SIZE_MAX];
      uint8_t state[KV_STATE_SIZE];
      const int r = Kavro_QueryState(line->port, address, state, trace);
      std::istringstream in(trace);
      std::string l;
      int lines = 0;
      while (std::getline(in, l)) {
        ++lines;
        // Every frame of the exchange carries this unit's address field
        // right after its first byte.
        if (l.compare(7, own.size(), own) != 0) ++*failures;
      }
      if (r != KV_OK || lines != 4) ++*failures;
    }
  };
  int f1 = 0, f2 = 0;
  std::thread t1(worker, &one, 1, &f1), t2(worker, &two, 2, &f2);
  t1.join();
  t2.join();
  EXPECT_EQ(f1, 0);
  EXPECT_EQ(f2, 0);
}
