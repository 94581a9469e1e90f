#include "protocol/exchange.h"

#include <cstring>

#include "Kavro_DLL.h"
#include "port/timing.h"
#include "protocol/frame.h"
#include "protocol/trace.h"

namespace kavro::protocol {

WaitResult CollectBytes(port::Handle h, uint8_t *buffer, size_t &have, size_t need, size_t max,
                        uint32_t timeout_ms) {
  // All state of the wait is local, so commands on different ports may run
  // at the same time from different threads.
  const uint32_t start = port::CommTickCount();
  while (have < need) {
    const uint32_t now = port::CommTickCount();
    if (port::TimedOut(start, now, timeout_ms)) break;
    // Sleep in the kernel until bytes wait or the time-out has been passed;
    // then take what waits in one read and look again.
    const int ready = port::CommWaitInQueue(h, static_cast<int>(need - have),
                                            port::SleepBudget(start, now, timeout_ms));
    if (ready < 0) return WaitResult::Failed; // line gone
    if (ready == 0) continue;                 // the check above ends the loop
    const int got = port::CommReadWaiting(h, buffer + have, static_cast<uint32_t>(max - have));
    if (got < 0) return WaitResult::ReadFailed;
    have += static_cast<size_t>(got);
  }
  // Checked once more: bytes that came after the time-out do not count.
  if (port::TimedOut(start, port::CommTickCount(), timeout_ms)) return WaitResult::Failed;
  return have >= need ? WaitResult::Done : WaitResult::Failed;
}

int ReceiveReply(port::Handle h, uint8_t *reply, size_t capacity, const ReplyTiming &timing,
                 char *trace, size_t trace_size) {
  if (capacity > kMaxExchangedReply) capacity = kMaxExchangedReply;
  if (capacity < kReplyFrameOverhead) return KV_ERR_PROTOCOL;

  // Acknowledgement: ACK and two bytes, traced before they are examined
  // (also after a failed read: the line then shows what the area holds).
  size_t have = 0;
  const WaitResult ack =
      CollectBytes(h, reply, have, kControlFrameSize, kControlFrameSize, timing.ack_ms);
  if (ack == WaitResult::Failed) return KV_ERR_PROTOCOL;
  TraceAppendLine(trace, trace_size, kRxTag, reply, kControlFrameSize);
  if (ack != WaitResult::Done || reply[0] != ACK) return KV_ERR_PROTOCOL;

  // Drop whatever else the unit sent after its acknowledgement.
  port::CommPurge(h);

  const uint8_t enq[kControlFrameSize] = {ENQ, reply[1], reply[2]};
  (void)port::CommWrite(h, enq, sizeof enq); // a lost ENQ shows as a header time-out
  TraceAppendLine(trace, trace_size, kTxTag, enq, sizeof enq);

  // The reply frame: first its header within the header wait, then the
  // rest within the body wait. Each read takes what waits, so a frame that
  // came whole is read at once; one byte of room beyond the area shows
  // surplus bytes.
  uint8_t frame[kMaxExchangedReply + 1] = {};
  have = 0;
  if (CollectBytes(h, frame, have, kReplyHeaderSize, capacity + 1, timing.header_ms) !=
          WaitResult::Done ||
      frame[0] != STX)
    return KV_ERR_PROTOCOL;

  const int text_len = DecodeLength(frame[3], frame[4]);
  const int frame_bytes = text_len + static_cast<int>(kReplyFrameOverhead);
  // A frame that would not fit in the reply area is no valid reply. The
  // length compares as a signed value: non-digit length bytes may give
  // -1 or -2 (a frame of 6 or 5 bytes), while anything below can never
  // match the bytes that came.
  if (frame_bytes > static_cast<int>(capacity) || frame_bytes < static_cast<int>(kReplyHeaderSize))
    return KV_ERR_PROTOCOL;
  const size_t frame_len = static_cast<size_t>(frame_bytes);

  // Text, ETX and BCC.
  const WaitResult body = CollectBytes(h, frame, have, frame_len, capacity + 1, timing.body_ms);
  if (body == WaitResult::Failed) return KV_ERR_PROTOCOL;
  if (body == WaitResult::Done && have != frame_len) return KV_ERR_PROTOCOL; // surplus bytes

  std::memcpy(reply, frame, frame_len);
  TraceAppendLine(trace, trace_size, kRxTag, reply, frame_len);
  if (body != WaitResult::Done) return KV_ERR_PROTOCOL;

  const size_t bcc_at = frame_len - 1;
  if (CalcBcc(reply, bcc_at) != reply[bcc_at]) return KV_ERR_BCC;
  return KV_OK;
}

} // namespace kavro::protocol
