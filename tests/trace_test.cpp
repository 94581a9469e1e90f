#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/trace.h"

using namespace kavro::protocol;

TEST(TraceLine, IsUpperCaseHexWithASpaceAfterEveryByte) {
  char text[64] = "";
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
  ASSERT_TRUE(TraceAppendLine(text, sizeof text, kTxTag, bytes, sizeof bytes));
  EXPECT_STREQ(text, "TX: 0A FF 00 5C \r\n");
  EXPECT_EQ(std::strlen(text), TraceLineLength(sizeof bytes));
  ASSERT_TRUE(TraceAppendLine(text, sizeof text, kRxTag, bytes, 1));
  EXPECT_STREQ(text, "TX: 0A FF 00 5C \r\nRX: 0A \r\n");
}

TEST(TraceLine, LengthIsThreeNPlusSixForTheFrameSizes) {
  uint8_t frame[40] = {};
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
  EXPECT_EQ(text[5], '#');
  EXPECT_TRUE(TraceAppendHex(text, 17, bytes, 4));
  EXPECT_STREQ(text, "RX: 01 02 03 04 ");
  EXPECT_EQ(text[17], '#');
  // A buffer with no NUL inside its capacity takes nothing.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(TraceAppendText(full, sizeof full, "x"));
  EXPECT_FALSE(TraceAppendLine(full, sizeof full, kTxTag, bytes, 0));
}
