// Time arithmetic of the waits, in milliseconds.
//
// The exchange's waits run on a wrapping 32-bit tick count (CommTickCount):
// elapsed time is the unsigned difference now - start, so a wrap of the
// counter does not disturb it, and a wait has timed out once the elapsed
// time is strictly greater than its time-out. The POSIX port's own waits
// (read and write time-outs, poll) use absolute 64-bit deadlines on the
// monotonic clock, which never wrap.
#pragma once

#include <cstdint>

namespace kavro::port {

// Exchange waits: wrapping 32-bit ticks.
constexpr uint32_t TicksSince(uint32_t start, uint32_t now) { return now - start; }

constexpr bool TimedOut(uint32_t start, uint32_t now, uint32_t timeout_ms) {
  return TicksSince(start, now) > timeout_ms;
}

// How long a wait that has not timed out may sleep: until its time-out has
// been passed by one millisecond, the first moment TimedOut can be true.
constexpr uint32_t SleepBudget(uint32_t start, uint32_t now, uint32_t timeout_ms) {
  return timeout_ms - TicksSince(start, now) + 1;
}

// Port waits: 64-bit deadlines on the monotonic clock.
constexpr uint64_t kNoDeadline = UINT64_MAX / 2; // never reached; no time-out

constexpr uint64_t MsFromClock(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(nanoseconds) / 1000000u;
}

// The tick count of the exchange's waits: the low 32 bits.
constexpr uint32_t TickFromMs(uint64_t ms) { return static_cast<uint32_t>(ms); }

constexpr uint64_t DeadlineAfter(uint64_t now, uint64_t ms) { return now + ms; }

constexpr uint64_t TimeLeft(uint64_t deadline, uint64_t now) {
  return deadline > now ? deadline - now : 0;
}

// The poll(2) time-out until the deadline: 0 once it has passed, -1 (no
// time-out) when it is too far for an int.
constexpr int PollTimeout(uint64_t deadline, uint64_t now) {
  const uint64_t left = TimeLeft(deadline, now);
  return left > INT32_MAX ? -1 : static_cast<int>(left);
}

} // namespace kavro::port
