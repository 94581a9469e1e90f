#include "protocol/exchange.h"

#include <cstring>

#include "Kavro_DLL.h"
#include "port/timing.h"
#include "protocol/frame.h"
#include "protocol/trace.h"

namespace kavro::protocol {

namespace {

// Exchange state is per thread, so commands on different ports may run at
// the same time from different threads.
thread_local char t_exchange_trace[kExchangeTraceSize];
thread_local uint32_t t_wait_start;
thread_local uint32_t t_current_timeout;

} // namespace

const char *ExchangeTrace() { return t_exchange_trace; }

bool WaitForBytes(port::Handle h, int count, uint32_t timeout_ms) {
  t_current_timeout = timeout_ms;
  t_wait_start = port::CommTickCount();
  for (;;) {
    const int queued = port::CommInQueueCount(h);
    if (queued < 0) return false; // line gone
    if (queued >= count) break;
    const uint32_t now = port::CommTickCount();
    if (port::TimedOut(t_wait_start, now, t_current_timeout)) break;
    // Sleep in the kernel until the bytes are there or the time-out has
    // been passed; then look again.
    if (port::CommWaitInQueue(h, count, port::SleepBudget(t_wait_start, now, t_current_timeout)) <
        0)
      return false;
  }
  return !port::TimedOut(t_wait_start, port::CommTickCount(), t_current_timeout);
}

int ReceiveReply(port::Handle h, uint8_t *reply, size_t capacity, const ReplyTiming &timing) {
  std::memset(t_exchange_trace, 0, sizeof t_exchange_trace);
  if (capacity < kReplyFrameOverhead) return KV_ERR_PROTOCOL;

  // Acknowledgement: ACK and two bytes, traced before they are examined.
  if (!WaitForBytes(h, kControlFrameSize, timing.ack_ms)) return KV_ERR_PROTOCOL;
  const int ack_read = port::CommRead(h, reply, kControlFrameSize);
  TraceAppendLine(t_exchange_trace, sizeof t_exchange_trace, kRxTag, reply, kControlFrameSize);
  if (ack_read != KV_OK || reply[0] != ACK) return KV_ERR_PROTOCOL;

  // Drop whatever else the unit sent after its acknowledgement.
  port::CommPurgeTx(h);
  port::CommPurgeRx(h);

  const uint8_t enq[kControlFrameSize] = {ENQ, reply[1], reply[2]};
  (void)port::CommWrite(h, enq, sizeof enq); // a lost ENQ shows as a header time-out
  TraceAppendLine(t_exchange_trace, sizeof t_exchange_trace, kTxTag, enq, sizeof enq);

  if (!WaitForBytes(h, kReplyHeaderSize, timing.header_ms)) return KV_ERR_PROTOCOL;
  if (port::CommRead(h, reply, kReplyHeaderSize) != KV_OK || reply[0] != STX)
    return KV_ERR_PROTOCOL;

  const int text_len = DecodeLength(reply[3], reply[4]);
  // A frame that would not fit in the reply area is no valid reply.
  if (text_len + static_cast<int>(kReplyFrameOverhead) > static_cast<int>(capacity))
    return KV_ERR_PROTOCOL;

  // Text, ETX and BCC. The counts compare as signed values, so a negative
  // length (non-digit length bytes) is not rejected here by itself.
  const int body = text_len + 2;
  if (!WaitForBytes(h, body, timing.body_ms)) return KV_ERR_PROTOCOL;
  const int queued = port::CommInQueueCount(h);
  if (queued < 0 || queued != body) return KV_ERR_PROTOCOL; // surplus or missing bytes

  const int body_read =
      body > 0 ? port::CommRead(h, reply + kReplyHeaderSize, static_cast<uint32_t>(body)) : KV_OK;
  // At least 5 here: a length below -2 cannot pass the exact-count test.
  const int frame_bytes = text_len + static_cast<int>(kReplyFrameOverhead);
  const size_t frame_len = static_cast<size_t>(frame_bytes);
  TraceAppendLine(t_exchange_trace, sizeof t_exchange_trace, kRxTag, reply, frame_len);
  if (body_read != KV_OK) return KV_ERR_PROTOCOL;

  const size_t bcc_at = frame_len - 1;
  if (CalcBcc(reply, bcc_at) != reply[bcc_at]) return KV_ERR_BCC;
  return KV_OK;
}

} // namespace kavro::protocol
