/*
 * Checks both directions of the text trace: appending tagged hex lines to a caller's char buffer,
 * and splitting such text back into one string per frame. The append calls find their place by the
 * NUL already in the buffer, so each buffer that is to accept text starts as a valid C string and
 * successive calls add up. The splitting cases use hand-written text first, then the appenders'
 * own output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/trace.h"
#include "protocol/trace_lines.h"

using namespace kavro::protocol;

TEST(TraceLine, IsUpperCaseHexWithASpaceAfterEveryByte) {
  char text[64] = "";
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
  ASSERT_TRUE(TraceAppendLine(text, sizeof text, kTxTag, bytes, sizeof bytes));
  EXPECT_STREQ(text, "TX: 0A FF 00 5C \r\n");
  EXPECT_EQ(std::strlen(text), TraceLineLength(sizeof bytes));
  // The second line lands behind the first because the same buffer is passed without being
  // cleared.
  ASSERT_TRUE(TraceAppendLine(text, sizeof text, kRxTag, bytes, 1));
  EXPECT_STREQ(text, "TX: 0A FF 00 5C \r\nRX: 0A \r\n");
}

TEST(TraceLine, LengthIsThreeNPlusSixForTheFrameSizes) {
  uint8_t frame[40] = {};
  // The 6 is the four-character tag plus CR LF, and each byte takes two digits and a space: 3
  // bytes give 15 characters, 40 give 126, which fits text with its NUL.
  for (size_t n : {3u, 10u, 12u, 14u, 20u, 40u}) {
    char text[200] = "";
    ASSERT_TRUE(TraceAppendLine(text, sizeof text, kRxTag, frame, n));
    EXPECT_EQ(std::strlen(text), 3 * n + 6) << n;
  }
}

TEST(TraceAppend, NeverWritesPastTheCapacity) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  char text[32];
  std::memset(text, '#', sizeof text);
  std::strcpy(text, "RX: ");
  // "RX: 01 02 03 04 " needs 17 bytes with its NUL.
  EXPECT_FALSE(TraceAppendHex(text, 16, bytes, 4));
  EXPECT_STREQ(text, "RX: ");
  // strcpy put its NUL at text[4], so text[5] is the first filler byte; it shows that a refused
  // append leaves no partial output behind the old end.
  EXPECT_EQ(text[5], '#');
  EXPECT_TRUE(TraceAppendHex(text, 17, bytes, 4));
  EXPECT_STREQ(text, "RX: 01 02 03 04 ");
  // With capacity 17 the NUL sits at text[16], making this the first byte out of bounds.
  EXPECT_EQ(text[17], '#');
  // A buffer with no NUL inside its capacity takes nothing.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(TraceAppendText(full, sizeof full, "x"));
  EXPECT_FALSE(TraceAppendLine(full, sizeof full, kTxTag, bytes, 0));
}

// The lines the tool prints and the service puts in a completion's trace.
TEST(TraceLines, AreTheFramesWithoutLineEndsOrTrailingSpaces) {
  using Lines = std::vector<std::string>;
  const struct {
    const char *trace;
    Lines lines;
  } cases[] = {
      {"TX: 02 30 03 \r\nRX: 06 30 30 \r\n", {"TX: 02 30 03", "RX: 06 30 30"}},
      {"TX: 05 30 30 \nRX: 06 \n", {"TX: 05 30 30", "RX: 06"}},
      {"TX: 02 \r\n\r\n  \r\nRX: 15 \r\n", {"TX: 02", "RX: 15"}},
      {"TX: 02 30 \r \r", {"TX: 02 30"}}, // spaces and CRs mixed at the end
      {"RX: 06 30 30", {"RX: 06 30 30"}}, // no line end after the last line
      {"  TX: 02", {"  TX: 02"}},         // leading spaces are kept
      {"", {}},
      {"\r\n\n", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TraceLines(c.trace), c.lines) << c.trace;
}

// Ties the reader to the writer's real format, which the literal traces in the table above cannot
// do if that format changes.
TEST(TraceLines, ReadBackWhatTheLibraryWrites) {
  char text[128] = "";
  const uint8_t tx[] = {0x02, 0x30, 0x30, 0x30, 0x33, 0x52, 0x53, 0x30, 0x03, 0x33};
  const uint8_t rx[] = {0x06, 0x30, 0x30};
  ASSERT_TRUE(TraceAppendLine(text, sizeof text, kTxTag, tx, sizeof tx));
  ASSERT_TRUE(TraceAppendLine(text, sizeof text, kRxTag, rx, sizeof rx));
  EXPECT_EQ(TraceLines(text),
            (std::vector<std::string>{"TX: 02 30 30 30 33 52 53 30 03 33", "RX: 06 30 30"}));
}
