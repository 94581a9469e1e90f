// The end-to-end table shared with the Windows build, run in order against
// one simulated unit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "e2e_cases.h"
#include "unit_fixture.h"

namespace {

int RunCase(const kv_e2e_case &c, HANDLE h, unsigned char *out, char *trace) {
  const auto a = static_cast<unsigned char>(c.address);
  const auto p1 = static_cast<unsigned char>(c.arg1), p2 = static_cast<unsigned char>(c.arg2);
  switch (c.command) {
  case KV_E2E_CAPTURE_OUT: return Kavro_CaptureCardOut(h, a, trace);
  case KV_E2E_CAPTURE_BACK: return Kavro_CaptureCardBack(h, a, trace);
  case KV_E2E_EJECT_OUT: return Kavro_EjectCardOut(h, a, trace);
  case KV_E2E_EJECT_FRONT: return Kavro_EjectCardFront(h, a, trace);
  case KV_E2E_ENABLE: return Kavro_EnableWork(h, a, p1, trace);
  case KV_E2E_AUTO_EJECT_TIME: return Kavro_SetAutoEjectTime(h, a, p1, trace);
  case KV_E2E_TERMINATION_POS: return Kavro_SetCardTerminationPos(h, a, p1, trace);
  case KV_E2E_SET_BAUD: return Kavro_SetBaud(h, a, c.arg1, trace);
  case KV_E2E_QUERY_STATE: return Kavro_QueryState(h, a, out, trace);
  case KV_E2E_RESET: return Kavro_Reset(h, a, out, trace);
  case KV_E2E_GET_ADDRESS: return Kavro_GetMacAddr(h, out, trace);
  case KV_E2E_SET_ADDRESS: return Kavro_SetMacAddr(h, a, p1, trace);
  case KV_E2E_INIT: return Kavro_MacInit(h, a, p1, p2, trace);
  }
  return 9999;
}

} // namespace

TEST(SharedCases, EveryCaseInOrderAgainstOneUnit) {
  UnitLine line;
  for (const kv_e2e_case &c : kv_e2e_cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) line.Fault(c.fault);
    line.unit->ClearRecord();
    unsigned char out[KV_RESET_INFO_SIZE + 4];
    std::memset(out, 0xA5, sizeof out);
    char trace[KV_TRACE_SIZE_MAX + 1];
    std::strcpy(trace, "untouched");

    EXPECT_EQ(RunCase(c, line.port, out, trace), c.result);

    unsigned char frame[16];
    const int frame_len = kv_e2e_unhex(c.frame, frame, sizeof frame);
    const kavro::sim::Bytes received = line.unit->Received();
    if (c.frame) {
      ASSERT_GE(received.size(), size_t(frame_len));
      EXPECT_EQ(kavro::sim::Bytes(received.begin(), received.begin() + frame_len),
                kavro::sim::Bytes(frame, frame + frame_len));
      EXPECT_EQ(std::string(trace).rfind(Line("TX: ", {frame, frame + frame_len}), 0), 0u) << trace;
    } else {
      EXPECT_TRUE(received.empty());
    }
    if (c.trace_lines == 0) {
      EXPECT_STREQ(trace, "untouched");
    } else {
      int lines = 0;
      for (const char *p = trace; (p = std::strstr(p, "\r\n")); p += 2)
        ++lines;
      EXPECT_EQ(lines, c.trace_lines) << trace;
    }
    unsigned char data[KV_RESET_INFO_SIZE];
    const int data_len = kv_e2e_unhex(c.data, data, sizeof data);
    for (int i = 0; i < data_len; ++i)
      EXPECT_EQ(out[i], data[i]) << "data byte " << i;
    for (size_t i = data_len; i < sizeof out; ++i)
      EXPECT_EQ(out[i], 0xA5) << "past the area " << i;
    if (c.settle_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));
  }
}
