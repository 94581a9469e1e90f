// Failing system calls, injected through the POSIX port's system-call table:
// interrupted calls are retried, failed and short transfers give their
// results, a failed open leaves nothing behind and keeps the system's
// reason, and a command that meets a failing call ends with the result and
// the trace the protocol gives for that point of the exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/ioctl.h>
#include <thread>

#include "Kavro_DLL.h"
#include "port/port.h"
#include "port_use.h"
#include "pty_fixture.h"
#include "seam_fixture.h"
#include "unit_fixture.h"

using namespace kavro::port;

namespace {

// Injection state, shared by the fake entries below. Calls are numbered from
// 1 per entry; writes count for "the read after the k-th write".
struct Injection {
  std::atomic<int> polls{0}, reads{0}, writes{0};
  std::atomic<int> fail_read_after_write{0}; // 0: none
  std::atomic<bool> read_failed{false};
  std::atomic<int> fail_write{0};       // this write fails...
  std::atomic<int> fail_write_after{0}; // ...after letting so many bytes out
  std::atomic<int> read_error{EIO};
};
Injection g;

void ResetInjection() {
  g.polls = g.reads = g.writes = 0;
  g.fail_read_after_write = 0;
  g.read_failed = false;
  g.fail_write = g.fail_write_after = 0;
  g.read_error = EIO;
}

// Every odd-numbered poll and read is interrupted before it does anything.
int InterruptedPoll(pollfd *fds, nfds_t n, int ms) {
  if (++g.polls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return kSystemCalls.poll(fds, n, ms);
}
ssize_t InterruptedRead(int fd, void *buf, size_t n) {
  if (++g.reads % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return kSystemCalls.read(fd, buf, n);
}

// The first read after the k-th write fails with g.read_error.
ssize_t FailingRead(int fd, void *buf, size_t n) {
  ++g.reads;
  if (g.writes == g.fail_read_after_write && !g.read_failed.exchange(true)) {
    errno = g.read_error;
    return -1;
  }
  return kSystemCalls.read(fd, buf, n);
}

// The k-th write fails with EIO; with g.fail_write_after > 0 it first lets
// that many bytes out, and the write that would continue fails.
ssize_t FailingWrite(int fd, const void *buf, size_t n) {
  const int k = ++g.writes;
  const size_t part = static_cast<size_t>(g.fail_write_after.load());
  if (k == g.fail_write && part > 0) return kSystemCalls.write(fd, buf, part < n ? part : n);
  if (k == g.fail_write + (part > 0 ? 1 : 0)) {
    errno = EIO;
    return -1;
  }
  return kSystemCalls.write(fd, buf, n);
}
ssize_t CountedWrite(int fd, const void *buf, size_t n) {
  ++g.writes;
  return kSystemCalls.write(fd, buf, n);
}
// A driver that takes one byte per write.
ssize_t OneByteWrite(int fd, const void *buf, size_t n) {
  ++g.writes;
  return kSystemCalls.write(fd, buf, n > 0 ? 1 : 0);
}

int FailingFionread(int fd, unsigned long request, void *arg) {
  if (request == FIONREAD) {
    errno = EIO;
    return -1;
  }
  return kSystemCalls.ioctl(fd, request, arg);
}

int FailingPoll(pollfd *, nfds_t, int) {
  errno = EIO;
  return -1;
}

// A clock that jumps forward by g.jump_ms when the g.jump_at-th poll that
// finds bytes returns: the bytes came, but only as the wait ran out.
std::atomic<int> g_jump_at{0};
std::atomic<int> g_readable_polls{0};
int JumpingPoll(pollfd *fds, nfds_t n, int ms) {
  const int r = kSystemCalls.poll(fds, n, ms);
  if (r > 0 && ++g_readable_polls == g_jump_at) g_clock_shift_ms += 201;
  return r;
}
void JumpAtReadablePoll(int k) {
  g_clock_shift_ms = 0;
  g_readable_polls = 0;
  g_jump_at = k;
  Sys().clock_gettime = ShiftedClock;
  Sys().poll = JumpingPoll;
}

int FailingTcsetattr(int, int, const termios *) {
  errno = EIO;
  return -1;
}

struct OpenPort : PortUse {
  explicit OpenPort(const std::string &path) : PortUse(Kavro_CommOpen(path.c_str())) {}
};

} // namespace

class SeamTest : public ::testing::Test {
protected:
  void SetUp() override { ResetInjection(); }
  SeamScope seam;
};

TEST_F(SeamTest, InterruptedPollAndReadAreRetried) {
  PtyPair pty;
  OpenPort port(pty.path);
  ASSERT_NE(port.h, nullptr);
  Sys().poll = InterruptedPoll;
  Sys().read = InterruptedRead;
  pty.Write({1, 2, 3, 4, 5});
  EXPECT_EQ(CommWaitInQueue(port.p, 5, 2000), 1);
  EXPECT_GE(g.polls.load(), 2);
  uint8_t buf[5] = {};
  EXPECT_EQ(CommRead(port.p, buf, 5), KV_OK);
  EXPECT_EQ(g.reads.load(), 2);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(SeamTest, AFailedReadIsReadErrorOrShortByWhatCameBefore) {
  PtyPair pty;
  OpenPort port(pty.path);
  ASSERT_NE(port.h, nullptr);
  Sys().read = FailingRead;
  g.fail_read_after_write = 0; // the first read
  uint8_t buf[3];
  EXPECT_EQ(CommRead(port.p, buf, 3), KV_ERR_READ);

  // Two bytes arrive, the read that would wait for the third fails.
  ResetInjection();
  Sys() = seam.saved;
  pty.Write({7, 8});
  ASSERT_EQ(CommWaitInQueue(port.p, 2, 2000), 1);
  Sys().read = [](int fd, void *b, size_t n) -> ssize_t {
    if (++g.reads == 2) {
      errno = EIO;
      return -1;
    }
    return kSystemCalls.read(fd, b, n);
  };
  EXPECT_EQ(CommRead(port.p, buf, 3), KV_ERR_READ_SHORT);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[1], 8);
}

TEST_F(SeamTest, ShortWritesAreContinuedAndAFailedWriteReportsHowFarItGot) {
  PtyPair pty;
  OpenPort port(pty.path);
  ASSERT_NE(port.h, nullptr);
  const std::vector<uint8_t> frame = {0x02, '0', '0', '0', '3', 'A', 'P', '0', 0x03, 0x23};

  Sys().write = OneByteWrite;
  EXPECT_EQ(CommWrite(port.p, frame.data(), 10), KV_OK);
  EXPECT_EQ(g.writes.load(), 10);
  EXPECT_EQ(pty.Read(10), frame);

  const struct {
    int after; // bytes out before the failure
    int result;
  } cases[] = {{0, KV_ERR_WRITE}, {4, KV_ERR_WRITE_SHORT}};
  for (const auto &c : cases) {
    ResetInjection();
    Sys().write = FailingWrite;
    g.fail_write = 1;
    g.fail_write_after = c.after;
    EXPECT_EQ(CommWrite(port.p, frame.data(), 10), c.result) << c.after;
    EXPECT_EQ(pty.Read(10, 100).size(), static_cast<size_t>(c.after));
  }
}

TEST_F(SeamTest, AFailingCountIsALineGone) {
  PtyPair pty;
  OpenPort port(pty.path);
  ASSERT_NE(port.h, nullptr);
  Sys().ioctl = FailingFionread;
  EXPECT_EQ(CommInQueueCount(port.p), -1);
}

TEST_F(SeamTest, AFailedLineSetupGivesNullClosesTheDeviceAndKeepsTheReason) {
  PtyPair pty;
  Sys().tcsetattr = FailingTcsetattr;
  CallCounts &calls = CountingSeam::Install(); // counts over the failing entry
  errno = 0;
  EXPECT_EQ(Kavro_CommOpen(pty.path.c_str()), nullptr);
  EXPECT_EQ(errno, EIO) << "the reason of the failed step";
  EXPECT_EQ(calls.open.load(), 1);
  EXPECT_EQ(calls.close.load(), calls.open + calls.eventfd) << "every descriptor made is closed";
  // Nothing stays locked: with the real calls the port opens again.
  Sys() = seam.saved;
  OpenPort again(pty.path);
  EXPECT_NE(again.h, nullptr);
}

namespace {
std::vector<int> g_flushed; // the queue argument of each tcflush
int RecordingTcflush(int fd, int queue) {
  g_flushed.push_back(queue);
  return kSystemCalls.tcflush(fd, queue);
}
} // namespace

TEST_F(SeamTest, AnOpenDiscardsBothQueuesInOneFlush) {
  const struct {
    const char *name;
    HANDLE (*open)(const char *path);
  } opens[] = {
      {"Kavro_CommOpen", [](const char *path) { return Kavro_CommOpen(path); }},
      {"Kavro_CommOpenWithBaud",
       [](const char *path) { return Kavro_CommOpenWithBaud(path, 19200); }},
  };
  PtyPair pty;
  for (const auto &c : opens) {
    g_flushed.clear();
    Sys().tcflush = RecordingTcflush;
    PortUse port(c.open(pty.path.c_str()));
    ASSERT_NE(port.h, nullptr) << c.name;
    EXPECT_EQ(g_flushed, std::vector<int>{TCIOFLUSH}) << c.name;
  }
}

TEST_F(SeamTest, AFailedOpenKeepsTheSystemsReason) {
  const struct {
    const char *name;
    int error;
  } cases[] = {{"/dev/kavro-no-such-port", ENOENT}, {"/dev/null", ENOTTY}};
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(Kavro_CommOpen(c.name), nullptr) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  PtyPair pty;
  OpenPort first(pty.path);
  ASSERT_NE(first.h, nullptr);
  errno = 0;
  EXPECT_EQ(Kavro_CommOpen(pty.path.c_str()), nullptr);
  EXPECT_EQ(errno, EWOULDBLOCK) << "held by another open";
}

// A command meets a failing or interrupted call at one point of the
// exchange; result and trace are what the protocol gives for that point.
struct CommandCase {
  const char *name;
  bool reset; // ResetTiming: a lost frame costs 200 ms, not 8 s
  void (*inject)();
  int result;
  std::vector<std::string> trace; // whole lines; "" for "as the unit's bytes give"
  size_t unit_received;           // bytes the unit got
};
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class SeamCommand : public ::testing::TestWithParam<CommandCase> {
protected:
  void SetUp() override { ResetInjection(); }
  SeamScope seam;
};

namespace {
std::vector<std::string> Lines(const std::string &trace) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < trace.size()) {
    const size_t end = trace.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(trace.substr(at, end + 2 - at));
    at = end + 2;
  }
  return lines;
}
const std::string kStateFrame = "TX: 02 30 30 30 33 41 50 30 03 23 \r\n";
const std::string kResetFrame = "TX: 02 30 30 30 33 52 53 30 03 33 \r\n";
const std::string kAck = "RX: 06 30 30 \r\n";
const std::string kEnq = "TX: 05 30 30 \r\n";
} // namespace

TEST_P(SeamCommand, EndsWithTheResultAndTraceOfThatPoint) {
  const CommandCase &c = GetParam();
  UnitLine line;
  c.inject();
  char trace[KV_TRACE_SIZE_MAX];
  uint8_t area[KV_RESET_INFO_SIZE];
  const int r = c.reset ? Kavro_Reset(line.port, 0, area, trace)
                        : Kavro_QueryState(line.port, 0, area, trace);
  kavro::port::Sys() = seam.saved;
  EXPECT_EQ(r, c.result) << trace;
  const std::vector<std::string> got = Lines(trace);
  ASSERT_EQ(got.size(), c.trace.size()) << trace;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!c.trace[i].empty()) {
      EXPECT_EQ(got[i], c.trace[i]) << "line " << i;
    }
  }
  // A command that fails at once may end before the unit has read its frame.
  for (int i = 0; i < 100 && line.unit->Received().size() < c.unit_received; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(line.unit->Received().size(), c.unit_received);
}

INSTANTIATE_TEST_SUITE_P(Calls, SeamCommand,
                         ::testing::Values(CommandCase{"EveryOtherPollAndReadInterrupted",
                                                       false,
                                                       [] {
                                                         Sys().poll = InterruptedPoll;
                                                         Sys().read = InterruptedRead;
                                                       },
                                                       KV_OK,
                                                       {kStateFrame, kAck, kEnq, ""},
                                                       13},
                                           CommandCase{"AckReadFails",
                                                       false,
                                                       [] {
                                                         Sys().read = FailingRead;
                                                         Sys().write = CountedWrite;
                                                         g.fail_read_after_write = 1;
                                                       },
                                                       KV_ERR_PROTOCOL,
                                                       {kStateFrame, "RX: 00 00 00 \r\n"},
                                                       10},
                                           CommandCase{"ReplyReadFails",
                                                       false,
                                                       [] {
                                                         Sys().read = FailingRead;
                                                         Sys().write = CountedWrite;
                                                         g.fail_read_after_write = 2;
                                                       },
                                                       KV_ERR_PROTOCOL,
                                                       {kStateFrame, kAck, kEnq},
                                                       13},
                                           CommandCase{"CommandFrameCutShort",
                                                       true,
                                                       [] {
                                                         Sys().write = FailingWrite;
                                                         g.fail_write = 1;
                                                         g.fail_write_after = 4;
                                                       },
                                                       KV_ERR_PROTOCOL,
                                                       {kResetFrame},
                                                       4},
                                           CommandCase{"EnqWriteFails",
                                                       true,
                                                       [] {
                                                         Sys().write = FailingWrite;
                                                         g.fail_write = 2;
                                                       },
                                                       KV_ERR_PROTOCOL,
                                                       {kResetFrame, kAck, kEnq},
                                                       10},
                                           CommandCase{"PollFails",
                                                       false,
                                                       [] { Sys().poll = FailingPoll; },
                                                       KV_ERR_PROTOCOL,
                                                       {kStateFrame},
                                                       10},
                                           // The 200 ms waits of the reset: the bytes are
                                           // there, but the clock has passed the time-out.
                                           CommandCase{"AckCameAsTheWaitRanOut",
                                                       true,
                                                       [] { JumpAtReadablePoll(1); },
                                                       KV_ERR_PROTOCOL,
                                                       {kResetFrame},
                                                       10},
                                           CommandCase{"HeaderCameAsTheWaitRanOut",
                                                       true,
                                                       [] { JumpAtReadablePoll(2); },
                                                       KV_ERR_PROTOCOL,
                                                       {kResetFrame, kAck, kEnq},
                                                       13}),
                         [](const ::testing::TestParamInfo<CommandCase> &i) {
                           return i.param.name;
                         });
