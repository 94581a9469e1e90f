// What only the reply exchange's own tests show: a hang-up ends the wait at
// once, an empty reply text, time-outs across a wrapping tick counter, and
// commands on two ports from two threads at once. Each fault's result and
// trace are in the wire cases (e2e_cases.h).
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
#include "seam_fixture.h"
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

const std::vector<std::string> kAll = {"TX:", "RX:", "TX:", "RX:"};

int RunCmd(const UnitLine &line, Cmd cmd, char *trace) {
  uint8_t area[KV_RESET_INFO_SIZE];
  return cmd == Cmd::Reset ? Kavro_Reset(line.port, 0, area, trace)
                           : Kavro_QueryState(line.port, 0, area, trace);
}

} // namespace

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

namespace {
const std::string kStateFrameLine = "TX: 02 30 30 30 33 41 50 30 03 23 \r\n";
const std::string kAckLine = "RX: 06 30 30 \r\n";
const std::string kEnqLine = "TX: 05 30 30 \r\n";
const std::string kEmptyReplyLine = "RX: 02 30 30 30 30 03 01 \r\n";

// Sends the state query's frame on a unit that answers with an empty reply
// text, then runs the exchange with a trace of trace_size holding `before`.
// The trace buffer is larger than trace_size, filled with '#' beyond.
int ExchangeEmptyReply(const std::string &before, size_t trace_size, std::string &trace_out) {
  UnitLine line;
  line.Fault(RawReply({2, '0', '0', '0', '0', 3}));
  uint8_t frame[] = {0x02, '0', '0', '0', '3', 'A', 'P', '0', 0x03, 0x23};
  char trace[256];
  std::memset(trace, '#', sizeof trace);
  std::memcpy(trace, before.c_str(), before.size() + 1);
  kavro::port::Handle port = kavro::port::CommAcquire(line.port);
  kavro::port::CommPurgeRx(port);
  EXPECT_EQ(kavro::port::CommWrite(port, frame, sizeof frame), KV_OK);
  uint8_t reply[20] = {};
  const int r = kavro::protocol::ReceiveReply(port, reply, sizeof reply,
                                              kavro::protocol::StandardTiming, trace, trace_size);
  kavro::port::CommRelease(line.port);
  trace_out.assign(trace, sizeof trace);
  return r;
}
} // namespace

TEST(ReplyFrame, AnEmptyTextIsASevenByteFrame) {
  std::string trace;
  EXPECT_EQ(ExchangeEmptyReply(kStateFrameLine, 200, trace), KV_OK);
  EXPECT_EQ(trace.c_str(), kStateFrameLine + kAckLine + kEnqLine + kEmptyReplyLine)
      << "the exchange's lines follow the text already in the trace";
}

TEST(ReplyFrame, TheExchangeAppendsWholeLinesWithinTheTraceSize) {
  const size_t before = kStateFrameLine.size();
  const size_t all = before + kAckLine.size() + kEnqLine.size() + kEmptyReplyLine.size() + 1;
  const struct {
    size_t trace_size;
    std::string lines; // after the frame line
  } cases[] = {
      {all, kAckLine + kEnqLine + kEmptyReplyLine},
      {all - 1, kAckLine + kEnqLine},
      {before + kAckLine.size() + 1, kAckLine},
      {before + kAckLine.size(), ""},
  };
  for (const auto &c : cases) {
    std::string trace;
    EXPECT_EQ(ExchangeEmptyReply(kStateFrameLine, c.trace_size, trace), KV_OK) << c.trace_size;
    EXPECT_EQ(trace.c_str(), kStateFrameLine + c.lines) << c.trace_size;
    EXPECT_EQ(trace.find_first_not_of('#', c.trace_size), std::string::npos)
        << c.trace_size << ": nothing written beyond the trace size";
  }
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
