// The wire cases shared with the Windows build: in order against one
// simulated unit, and the line-ending ones each against a fresh unit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "e2e_cases.h"
#include "unit_fixture.h"

using kavro::e2e::WireCase;

namespace {

constexpr uint8_t kGuard = 0xA5;

// The fault is queued and the record cleared before the call, so Received and Sent cover this case
// alone. A failed ASSERT leaves only this function; the caller's loop goes on.
void RunAndCheck(UnitLine &line, const WireCase &c) {
  SCOPED_TRACE(c.name);
  if (c.fault) line.Fault(c.fault);
  line.unit->ClearRecord();
  // Four spare bytes past the largest area let an overrun show up as a changed guard.
  unsigned char out[KV_RESET_INFO_SIZE + 4];
  std::memset(out, kGuard, sizeof out);
  char trace[KV_TRACE_SIZE_MAX + 16];
  std::memset(trace, kGuard, sizeof trace);
  std::strcpy(trace, "untouched");
  const kavro::commands::CommandRecord *cmd = kavro::commands::FindCommandByExport(c.command);
  ASSERT_NE(cmd, nullptr);

  EXPECT_EQ(CallExport(c.command, line.port, {uint8_t(c.address), c.value, uint8_t(c.second)}, out,
                       trace),
            c.result);
  if (c.settle_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));

  const kavro::sim::Bytes received = line.unit->Received(), frame = kavro::e2e::BytesOf(c.frame);
  if (c.frame) {
    // The frame, then the ENQ when the trace shows one, and nothing else.
    ASSERT_GE(received.size(), frame.size());
    EXPECT_EQ(kavro::sim::Bytes(received.begin(), received.begin() + long(frame.size())), frame);
    // Three or more trace lines mean the ENQ went out, adding its 3 bytes: a 10-byte frame gives
    // 13, or 10 when the trace stops earlier.
    EXPECT_EQ(received.size(), frame.size() + (c.trace_lines >= 3 ? 3 : 0));
  } else {
    EXPECT_TRUE(received.empty());
  }
  if (c.trace_lines == 0)
    EXPECT_STREQ(trace, "untouched");
  else
    EXPECT_EQ(trace, kavro::e2e::ExpectedTrace(c, received, line.unit->Sent()));
  const kavro::sim::Bytes data = kavro::e2e::BytesOf(c.data);
  for (size_t i = 0; i < data.size(); ++i)
    EXPECT_EQ(out[i], data[i]) << "data byte " << i;
  // Checked from the end of the expected data, not of the area, so a case expecting no data must
  // leave every byte alone.
  for (size_t i = data.size(); i < sizeof out; ++i)
    EXPECT_EQ(out[i], kGuard) << "past the area " << i;
  for (size_t i = cmd->trace_size; i < sizeof trace; ++i)
    EXPECT_EQ(static_cast<uint8_t>(trace[i]), kGuard) << "past the trace buffer " << i;
}

} // namespace

TEST(SharedCases, EveryCaseInOrderAgainstOneUnit) {
  UnitLine line;
  // The unit keeps its state from case to case, so reordering the table can change results.
  for (const WireCase &c : kavro::e2e::kCases) {
    RunAndCheck(line, c);
    // A nonzero rate reopens the host's port at that rate before the next case; zero keeps the
    // port as it is.
    if (const unsigned rate = kavro::e2e::HostRateAfter(c)) line.Reopen(rate);
  }
}

TEST(SharedCases, EachLineEndingCaseAgainstAFreshUnit) {
  for (const WireCase &c : kavro::e2e::kLineEndCases) {
    // Built inside the loop because each case must end with the unit hung up, leaving no line for
    // the next.
    UnitLine line;
    RunAndCheck(line, c);
    EXPECT_TRUE(line.unit->HungUp()) << c.name;
  }
}
