// The time arithmetic of the waits: wrapping ticks, the strict time-out, the
// sleep budget, deadlines and the poll time-out.
#include <gtest/gtest.h>

#include "port/timing.h"

using namespace kavro::port;

TEST(Ticks, ElapsedTimeIsTheUnsignedDifferenceAcrossAWrap) {
  const struct {
    uint32_t start, now, elapsed;
  } cases[] = {
      {100, 100, 0},
      {100, 350, 250},
      {0xFFFFFFF0u, 0x10u, 0x20u},   // wrapped
      {0xFFFFFFFFu, 0u, 1u},         // the wrap itself
      {0u, 0xFFFFFFFFu, 0xFFFFFFFFu} // the longest wait there is
  };
  for (const auto &c : cases)
    EXPECT_EQ(TicksSince(c.start, c.now), c.elapsed) << c.start << " " << c.now;
}

TEST(Ticks, AWaitTimesOutOnlyWhenStrictlyPastItsTimeOut) {
  EXPECT_FALSE(TimedOut(1000, 1200, 200)); // exactly the time-out: still in time
  EXPECT_TRUE(TimedOut(1000, 1201, 200));
  EXPECT_FALSE(TimedOut(0xFFFFFF00u, 0x00000008u, 0x108u)); // across the wrap
  EXPECT_TRUE(TimedOut(0xFFFFFF00u, 0x00000009u, 0x108u));
  EXPECT_FALSE(TimedOut(5, 5, 0)); // a zero time-out allows the first look
  EXPECT_TRUE(TimedOut(5, 6, 0));
}

TEST(Ticks, TheSleepBudgetEndsAtTheFirstMomentOfTimeOut) {
  for (const uint32_t start : {0u, 1000u, 0xFFFFFFFEu}) {
    for (const uint32_t elapsed : {0u, 1u, 199u, 200u}) {
      const uint32_t now = start + elapsed;
      const uint32_t budget = SleepBudget(start, now, 200);
      EXPECT_FALSE(TimedOut(start, now + budget - 1, 200)) << start << "+" << elapsed;
      EXPECT_TRUE(TimedOut(start, now + budget, 200)) << start << "+" << elapsed;
    }
  }
}

TEST(Deadlines, PollTimeOutIsTheTimeLeftZeroWhenPastAndNoneWhenTooFar) {
  EXPECT_EQ(PollTimeout(DeadlineAfter(5000, 200), 5000), 200);
  EXPECT_EQ(PollTimeout(5200, 5199), 1);
  EXPECT_EQ(PollTimeout(5200, 5200), 0);
  EXPECT_EQ(PollTimeout(5200, 9000), 0);
  EXPECT_EQ(PollTimeout(uint64_t{INT32_MAX} + 10, 10), INT32_MAX);
  EXPECT_EQ(PollTimeout(uint64_t{INT32_MAX} + 11, 10), -1);
  EXPECT_EQ(PollTimeout(kNoDeadline, 123456), -1);
  EXPECT_EQ(TimeLeft(100, 300), 0u);
}

TEST(Clock, MillisecondsFromTheClockAndTheirTickCount) {
  EXPECT_EQ(MsFromClock(12, 345678901), 12345u);
  EXPECT_EQ(MsFromClock(0, 999999), 0u);
  EXPECT_EQ(TickFromMs(0x1'0000'0005ull), 5u);
  EXPECT_EQ(TickFromMs(0xFFFF'FFFFull), 0xFFFFFFFFu);
}
