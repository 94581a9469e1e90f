// The reply exchange: wait for the unit's ACK, answer with ENQ, wait for
// and read the reply frame, verify its block check. One attempt, no retry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/port.h"

namespace kavro::protocol {

// Waits in milliseconds, in the order they are used.
struct ReplyTiming {
  uint32_t ack_ms;
  uint32_t header_ms;
  uint32_t body_ms;
};
constexpr ReplyTiming StandardTiming{8000, 8000, 8000};
constexpr ReplyTiming ResetTiming{200, 200, 8000};

// Runs the exchange into reply[0, capacity), which the caller zero-filled.
// Returns KV_OK when a complete reply frame with a correct block check
// stands at reply[0]; KV_ERR_BCC when the block check differs;
// KV_ERR_PROTOCOL for every other failure, including a reply whose length
// field would not fit in capacity.
//
// Appends a line for each frame it traces (the ACK, the ENQ, the reply
// frame) to the NUL-terminated text in trace[0, trace_size), each line
// whole or not at all (TraceAppendLine). A trace_size that holds the text
// already there, two control frame lines and a line of `capacity` bytes
// takes every line.
int ReceiveReply(port::Handle h, uint8_t *reply, size_t capacity, const ReplyTiming &timing,
                 char *trace, size_t trace_size);

// The longest reply frame the exchange takes; a larger capacity counts as
// this one.
constexpr size_t kMaxExchangedReply = 54;

enum class WaitResult {
  Done,       // `need` bytes in hand within the time-out
  Failed,     // time-out, or the line is gone
  ReadFailed, // bytes waited but reading them failed
};

// Collects bytes into buffer[have, max) until at least `need` are in hand,
// within timeout_ms, with the results of continuously counting the input:
// done once the count is reached, failed once the elapsed time (unsigned
// 32-bit difference of the tick count) is strictly greater than the
// time-out, checked once more at the end, so that bytes that came late do
// not count. Each look sleeps in the kernel and then takes what waits in one
// read, so `have` may end above `need` (up to max).
WaitResult CollectBytes(port::Handle h, uint8_t *buffer, size_t &have, size_t need, size_t max,
                        uint32_t timeout_ms);

} // namespace kavro::protocol
