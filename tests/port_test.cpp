/*
 * Exercises an open port from both ends of a pseudo-terminal: the test plays the device on one
 * side and calls the Comm functions on the other. Ports are opened through the exported calls,
 * because the choice of call decides the rate and the read time-outs. Line settings are checked
 * through the pair's own slave descriptor. Most timing checks use wide bounds, so that they tell
 * one time-out from another without depending on the scheduler.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "Kavro_DLL.h"
#include "port/port.h"
#include "port_use.h"
#include "pty_fixture.h"

using namespace kavro::port;
using Clock = std::chrono::steady_clock;

namespace {

using OpenPort = PortUse;

} // namespace

// A cooked line would alter some of these values: ICRNL turns 0x0D into 0x0A, and IXON swallows
// the stop and start characters, normally 0x13 and 0x11.
TEST(PortTransfer, EveryByteValuePassesBothWaysUnchanged) {
  PtyPair pty;
  OpenPort port(Kavro_CommOpen(pty.path.c_str()));
  ASSERT_NE(port.h, nullptr);
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<uint8_t>(i);

  ASSERT_EQ(CommWrite(port.p, all.data(), 256), KV_OK);
  EXPECT_EQ(pty.Read(256), all);

  pty.Write(all);
  std::vector<uint8_t> got(256);
  ASSERT_EQ(CommRead(port.p, got.data(), 256), KV_OK);
  EXPECT_EQ(got, all);
}

TEST(PortSettings, EachOpenLeavesARaw8N1LineAtItsRate) {
  const struct {
    uint32_t baud; // 0: Kavro_CommOpen
    speed_t speed;
  } cases[] = {{0, B9600},    {1200, B1200},   {2400, B2400},  {4800, B4800},
               {9600, B9600}, {19200, B19200}, {38400, B38400}};
  for (const auto &c : cases) {
    // A fresh pair for each row keeps the settings of one rate from passing for those of the next.
    PtyPair pty;
    // Start from a cooked, odd line to see every flag put right.
    termios cooked;
    tcgetattr(pty.slave, &cooked);
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_iflag |= ICRNL | IXON | IXOFF;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    tcsetattr(pty.slave, TCSANOW, &cooked);

    OpenPort port(c.baud ? Kavro_CommOpenWithBaud(pty.path.c_str(), c.baud)
                         : Kavro_CommOpen(pty.path.c_str()));
    ASSERT_NE(port.h, nullptr) << c.baud;
    termios t;
    // Terminal settings belong to the device, not to a descriptor, so pty.slave shows what the
    // library set through its own descriptor.
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // CREAD turns the receiver on and CLOCAL ignores the modem control lines, so a line without
    // carrier can still be used.
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
  }
}

TEST(PortOpen, RefusesBadRatesMissingPortsAndASecondOpen) {
  PtyPair pty;
  EXPECT_EQ(Kavro_CommOpenWithBaud(pty.path.c_str(), 115200), nullptr);
  EXPECT_EQ(Kavro_CommOpenWithBaud(pty.path.c_str(), 0), nullptr);
  EXPECT_EQ(Kavro_CommOpen("/dev/kavro-no-such-port"), nullptr);

  HANDLE first = Kavro_CommOpen(pty.path.c_str());
  ASSERT_NE(first, nullptr);
  // While the first handle is open, neither open call may get the port; closing it makes the port
  // available again, at a different rate too.
  EXPECT_EQ(Kavro_CommOpen(pty.path.c_str()), nullptr);
  EXPECT_EQ(Kavro_CommOpenWithBaud(pty.path.c_str(), 9600), nullptr);
  EXPECT_EQ(Kavro_CommClose(first), KV_OK);
  HANDLE again = Kavro_CommOpenWithBaud(pty.path.c_str(), 19200);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(Kavro_CommClose(again), KV_OK);
}

TEST(PortQueues, OpenDiscardsOldInputAndPurgeEmptiesTheQueue) {
  PtyPair pty;
  pty.Write({0x41, 0x42, 0x43});
  // Gives the bytes time to reach the input queue. If they arrived after the open had discarded
  // old input, the count below would not be 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  OpenPort port(Kavro_CommOpen(pty.path.c_str()));
  ASSERT_NE(port.h, nullptr);
  EXPECT_EQ(CommInQueueCount(port.p), 0);

  pty.Write({1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(CommWaitInQueue(port.p, 7, 2000), 1);
  EXPECT_EQ(CommInQueueCount(port.p), 7);
  EXPECT_EQ(CommPurgeRx(port.p), 0);
  EXPECT_EQ(CommInQueueCount(port.p), 0);
  EXPECT_EQ(CommPurgeTx(port.p), 0);

  // Both at once, as the commands purge.
  pty.Write({8, 9});
  ASSERT_EQ(CommWaitInQueue(port.p, 2, 2000), 1);
  EXPECT_EQ(CommPurge(port.p), 0);
  EXPECT_EQ(CommInQueueCount(port.p), 0);
}

TEST(PortTimeouts, TheTwoTimeoutSetsShowInReads) {
  // Two of five bytes arrive: the 200 ms interval ends the read early under
  // Kavro_CommOpen; under Kavro_CommOpenWithBaud the 2000 ms interval lets
  // the 2400 ms total run nearly out.
  for (bool with_baud : {false, true}) {
    PtyPair pty;
    OpenPort port(with_baud ? Kavro_CommOpenWithBaud(pty.path.c_str(), 9600)
                            : Kavro_CommOpen(pty.path.c_str()));
    ASSERT_NE(port.h, nullptr);
    pty.Write({0x10, 0x20});
    uint8_t buf[5];
    const auto start = Clock::now();
    EXPECT_EQ(CommRead(port.p, buf, 5), KV_ERR_READ_SHORT);
    // For five bytes the total under Kavro_CommOpen would be 200 x 5 + 200 = 1200 ms, so an end
    // before 1000 ms shows that the interval stopped the read.
    const double ms = MsSince(start);
    if (with_baud)
      EXPECT_GT(ms, 1500) << "interval 2000 ms";
    else
      EXPECT_LT(ms, 1000) << "interval 200 ms";
    // A short read reports an error but still leaves the bytes that did arrive at the front of the
    // buffer.
    EXPECT_EQ(buf[0], 0x10);
    EXPECT_EQ(buf[1], 0x20);
  }
  // Nothing arrives: the total time-out 200 x 3 + 200 ms ends the read.
  PtyPair pty;
  OpenPort port(Kavro_CommOpen(pty.path.c_str()));
  uint8_t buf[3];
  const auto start = Clock::now();
  EXPECT_EQ(CommRead(port.p, buf, 3), KV_ERR_READ_SHORT);
  const double ms = MsSince(start);
  // The total is 800 ms. A time above 700 ms also shows that the 200 ms interval does not run
  // before a first byte has come.
  EXPECT_GT(ms, 700);
  EXPECT_LT(ms, 3000);
}

TEST(PortHangUp, AVanishedPeerFailsReadsAndWaitsAtOnce) {
  PtyPair pty;
  OpenPort port(Kavro_CommOpen(pty.path.c_str()));
  ASSERT_NE(port.h, nullptr);
  pty.CloseMaster();
  close(pty.slave);
  // The number just closed may be given to another open, so it must not stay in the fixture as if
  // it were still the slave.
  pty.slave = -1;
  const auto start = Clock::now();
  uint8_t buf[3];
  // A hang-up gives -1, distinct from the 0 of a wait that timed out. The 5000 ms allowed here
  // against the 1000 ms bound below shows that the wait is cut short.
  EXPECT_EQ(CommWaitInQueue(port.p, 3, 5000), -1);
  EXPECT_EQ(CommInQueueCount(port.p), -1);
  EXPECT_EQ(CommRead(port.p, buf, 3), KV_ERR_READ);
  EXPECT_LT(MsSince(start), 1000);
  // A port whose peer has gone must still close with success.
  EXPECT_EQ(port.Close(), KV_OK);
}

// A wait wakes at the first byte of a line that delivers whole frames; once
// a wake has found only part of what was awaited, the port waits for the
// whole count in the kernel, so a frame in pieces costs one wake.
TEST(PortWait, AfterAFrameInPiecesTheKernelGathersTheWholeCount) {
  PtyPair pty;
  OpenPort port(Kavro_CommOpen(pty.path.c_str()));
  ASSERT_NE(port.h, nullptr);
  uint8_t buf[8] = {};
  pty.Write({1});
  // A result of 1 does not promise the whole count: three bytes were asked for and one is there.
  // The caller has to look at how many CommReadWaiting returns and wait again for the rest.
  ASSERT_EQ(CommWaitInQueue(port.p, 3, 2000), 1) << "wakes at the first byte";
  ASSERT_EQ(CommReadWaiting(port.p, buf, 3), 1);

  pty.Write({2});
  // The byte stays queued after the time-out, so one more byte completes the next wait for two.
  EXPECT_EQ(CommWaitInQueue(port.p, 2, 300), 0) << "one byte of two: no wake";
  pty.Write({3});
  ASSERT_EQ(CommWaitInQueue(port.p, 2, 2000), 1);
  // The size passed is only an upper limit: eight are allowed, and the two that are waiting come
  // back without a wait for more.
  EXPECT_EQ(CommReadWaiting(port.p, buf, sizeof buf), 2);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ(CommReadWaiting(port.p, buf, sizeof buf), 0) << "nothing waits: no block";
}
