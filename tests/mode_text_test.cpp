/*
 * Checks that a mode text is laid over existing line settings: fields it names are replaced,
 * fields it leaves off the end are kept, and a malformed text is refused.
 */
#include <gtest/gtest.h>

#include "port/mode_text.h"

using namespace kavro::port;

TEST(ModeText, SetsTheNamedFieldsAndKeepsTheRest) {
  // These values differ from those the texts set, so a kept field shows: "1200" changes the rate
  // but leaves 'e', 7 and two stop bits.
  const LineSettings start{4800, 'e', 7, StopBits::Two};
  struct Case {
    const char *text;
    LineSettings want;
  } cases[] = {
      {"9600,n,8,1", {9600, 'n', 8, StopBits::One}},
      {"38400,N,8,1", {38400, 'n', 8, StopBits::One}},
      {"1200", {1200, 'e', 7, StopBits::Two}},
      {"19200,o", {19200, 'o', 7, StopBits::Two}},
      {"2400,m,5,1.5", {2400, 'm', 5, StopBits::OneAndHalf}},
  };
  for (const Case &c : cases) {
    LineSettings s = start;
    ASSERT_TRUE(ParseModeText(c.text, s)) << c.text;
    EXPECT_EQ(s.baud, c.want.baud) << c.text;
    EXPECT_EQ(s.parity, c.want.parity) << c.text;
    EXPECT_EQ(s.data_bits, c.want.data_bits) << c.text;
    EXPECT_EQ(s.stop_bits, c.want.stop_bits) << c.text;
  }
}

TEST(ModeText, RejectsMalformedTextsAndLeavesSettingsAlone) {
  for (const char *text : {"", ",n,8,1", "9600,", "9600,x,8,1", "9600,n,9,1", "9600,n,8,3",
                           "9600,n,8,1,x", "96a0,n,8,1", "0,n,8,1", "12345678,n,8,1", " 9600",
                           "9600,nn,8,1", "9600,n,8,1.", "9600;n;8;1"}) {
    // Texts such as "9600,n,9,1" begin with good fields, so storing fields while parsing would
    // leave 9600 here.
    LineSettings s{4800, 'e', 7, StopBits::Two};
    EXPECT_FALSE(ParseModeText(text, s)) << '"' << text << '"';
    EXPECT_EQ(s.baud, 4800u);
    EXPECT_EQ(s.parity, 'e');
  }
  LineSettings s{};
  EXPECT_FALSE(ParseModeText(nullptr, s));
}
