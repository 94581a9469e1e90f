/*
 * Holds the frame builders to literal byte arrays and checks the address, length and block-check
 * arithmetic beneath them. Command frames go through two helpers that build into a local buffer
 * and return a vector, one taking a ready address field and the other encoding a unit address
 * first. The reply frame is built directly, since its text and size limits differ. Where a builder
 * must refuse, the output is filled with 0xEE beforehand, so a write made before returning 0 would
 * show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/frame.h"

using namespace kavro::protocol;
using Bytes = std::vector<uint8_t>;

namespace {

// A refused frame has length 0 and so comes back as an empty vector, which cannot equal an
// expected frame.
Bytes Build(const uint8_t field[2], const std::string &text) {
  uint8_t out[kMaxCommandFrame + 4];
  const size_t n = BuildCommandFrame(field, reinterpret_cast<const uint8_t *>(text.data()),
                                     text.size(), out, sizeof out);
  return Bytes(out, out + n);
}

Bytes ToUnit(uint8_t address, const std::string &text) {
  uint8_t field[2];
  EncodeAddressField(address, field);
  return Build(field, text);
}

} // namespace

struct FrameCase {
  uint8_t address; // 99: the broadcast field
  std::string text;
  Bytes frame;
};

// gtest finds this by its name and signature and uses it to print the parameter. The cast to int
// is needed because a uint8_t would be streamed as a character.
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.text << " to " << int(c.address); }

class WorkedFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WorkedFrames, AreBuiltToTheByte) {
  const FrameCase &c = GetParam();
  // 99 picks the ready broadcast field instead of going through EncodeAddressField, which these
  // tests use for unit addresses from 0 to 15.
  const Bytes got =
      c.address == 99 ? Build(BROADCAST_ADDRESS_FIELD, c.text) : ToUnit(c.address, c.text);
  EXPECT_EQ(got, c.frame);
}

// A row reads 0x02, two address digits, two decimal digits for the text length, the text, 0x03,
// then the XOR of everything before it. For AP0 to unit 15 the running XOR goes 02, 33, 06, 36,
// 05, 44, 14, 24 and ends at 27 after the 0x03.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, WorkedFrames,
    ::testing::Values(
        FrameCase{0, "CP1", {0x02, 0x30, 0x30, 0x30, 0x33, 0x43, 0x50, 0x31, 0x03, 0x20}},
        FrameCase{0, "CP0", {0x02, 0x30, 0x30, 0x30, 0x33, 0x43, 0x50, 0x30, 0x03, 0x21}},
        FrameCase{0, "DC1", {0x02, 0x30, 0x30, 0x30, 0x33, 0x44, 0x43, 0x31, 0x03, 0x34}},
        FrameCase{0, "DC0", {0x02, 0x30, 0x30, 0x30, 0x33, 0x44, 0x43, 0x30, 0x03, 0x35}},
        FrameCase{0, "EN1", {0x02, 0x30, 0x30, 0x30, 0x33, 0x45, 0x4E, 0x31, 0x03, 0x38}},
        FrameCase{0, "ST5", {0x02, 0x30, 0x30, 0x30, 0x33, 0x53, 0x54, 0x35, 0x03, 0x30}},
        FrameCase{0, "SP0", {0x02, 0x30, 0x30, 0x30, 0x33, 0x53, 0x50, 0x30, 0x03, 0x31}},
        FrameCase{0, "RS0", {0x02, 0x30, 0x30, 0x30, 0x33, 0x52, 0x53, 0x30, 0x03, 0x33}},
        FrameCase{0, "AP0", {0x02, 0x30, 0x30, 0x30, 0x33, 0x41, 0x50, 0x30, 0x03, 0x23}},
        FrameCase{15, "AP0", {0x02, 0x31, 0x35, 0x30, 0x33, 0x41, 0x50, 0x30, 0x03, 0x27}},
        FrameCase{1, "AP0", {0x02, 0x30, 0x31, 0x30, 0x33, 0x41, 0x50, 0x30, 0x03, 0x22}},
        FrameCase{0, "SB3", {0x02, 0x30, 0x30, 0x30, 0x33, 0x53, 0x42, 0x33, 0x03, 0x20}},
        FrameCase{99, "GA0", {0x02, 0x39, 0x39, 0x30, 0x33, 0x47, 0x41, 0x30, 0x03, 0x34}},
        FrameCase{
            3, "SA012", {0x02, 0x30, 0x33, 0x30, 0x35, 0x53, 0x41, 0x30, 0x31, 0x32, 0x03, 0x26}},
        FrameCase{
            99,
            "DI0"
            "05"
            "\x31\x32",
            {0x02, 0x39, 0x39, 0x30, 0x37, 0x44, 0x49, 0x30, 0x30, 0x35, 0x31, 0x32, 0x03, 0x3D}}),
    [](const ::testing::TestParamInfo<FrameCase> &info) {
      // gtest needs unique parameter names, and AP0 is sent to units 0, 1 and 15, so the address
      // is part of the name, as in AP0_to_15.
      std::string name = info.param.text.substr(0, 3) + "_to_" + std::to_string(info.param.address);
      return name;
    });

TEST(AddressField, EncodesAndDecodesTheUnitAddresses) {
  const struct {
    uint8_t address;
    const char *field;
  } cases[] = {{0, "00"}, {9, "09"}, {10, "10"}, {15, "15"}};
  for (const auto &c : cases) {
    uint8_t field[2];
    EncodeAddressField(c.address, field);
    EXPECT_EQ(field[0], c.field[0]);
    EXPECT_EQ(field[1], c.field[1]);
    EXPECT_EQ(DecodeAddressField(field[0], field[1]), c.address);
  }
  EXPECT_EQ(DecodeAddressField('1', '2'), 12);
  EXPECT_EQ(DecodeAddressField('9', '9'), 99);
  // No digit check; the arithmetic wraps modulo 256.
  EXPECT_EQ(DecodeAddressField(0xFF, 0xFF), static_cast<uint8_t>((0xFF - 0x30) * 11));
  // Both digits count as -48, so the sum is -48 * 11 = -528, which is 240 modulo 256. The 0xFF
  // pair gives 207 * 11 = 2277, which is 229.
  EXPECT_EQ(DecodeAddressField(0x00, 0x00), static_cast<uint8_t>(-0x30 * 11));
}

// Two equal digits cancel under XOR, so 99 and 00 both contribute 0 and the remaining bytes are
// the same.
TEST(AddressField, BroadcastAddsNothingToTheBlockCheck) {
  EXPECT_EQ(Build(BROADCAST_ADDRESS_FIELD, "GA0").back(), ToUnit(0, "GA0").back());
}

TEST(LengthField, DecodesDigitsAndNonDigitsWithTheSameArithmetic) {
  EXPECT_EQ(DecodeLength('0', '0'), 0);
  EXPECT_EQ(DecodeLength('0', '4'), 4);
  EXPECT_EQ(DecodeLength('9', '9'), 99);
  // The result is signed and not held to 0 to 99: 0x3A counts as ten tens, and two zero bytes give
  // -480 - 48 = -528. Code that uses it as a byte count has to check the range first.
  EXPECT_EQ(DecodeLength(0x3A, 0x30), 100);
  EXPECT_EQ(DecodeLength(0x30, 0x2F), -1);
  EXPECT_EQ(DecodeLength(0x00, 0x00), -528);
}

TEST(CommandFrame, RefusesWhatDoesNotFitAndWritesNothing) {
  uint8_t field[2] = {'0', '0'};
  const uint8_t text[8] = {'A', 'P', '0', '0', '0', '0', '0', '0'};
  uint8_t out[16];
  std::fill(std::begin(out), std::end(out), 0xEE);
  // Three text bytes need 1 + 2 + 2 + 3 + 1 + 1 = 10 bytes of output.
  EXPECT_EQ(BuildCommandFrame(field, text, 3, out, 9), 0u);          // one byte short
  EXPECT_EQ(BuildCommandFrame(field, text, 8, out, sizeof out), 0u); // text too long
  EXPECT_EQ(BuildCommandFrame(field, text, 1, out, sizeof out), 0u); // no command letters
  for (uint8_t b : out)
    EXPECT_EQ(b, 0xEE);
  // The exact size is enough. This call has to follow the loop, because it overwrites the 0xEE
  // marks.
  EXPECT_EQ(BuildCommandFrame(field, text, 3, out, 10), 10u);
}

TEST(BlockCheck, IsTheXorOfTheRun) {
  // The CP1 frame to unit 0 without its last byte, so the result must be the 0x20 that ends that
  // frame.
  const uint8_t run[] = {0x02, 0x30, 0x30, 0x30, 0x33, 0x43, 0x50, 0x31, 0x03};
  EXPECT_EQ(CalcBcc(run, sizeof run), 0x20);
  EXPECT_EQ(CalcBcc(run, 0), 0x00);
}

TEST(ReplyFrame, IsBuiltInTheSameEnvelopeAndRefusesWhatDoesNotFit) {
  const uint8_t field[2] = {'0', '1'};
  const std::string text = "PAP0110030";
  uint8_t out[kMaxReplyFrame + 1];
  const size_t n = BuildReplyFrame(field, reinterpret_cast<const uint8_t *>(text.data()),
                                   text.size(), out, sizeof out);
  Bytes want = {0x02, '0', '1', '1', '0', 'P', 'A', 'P', '0', '1', '1', '0', '0', '3', '0', 0x03};
  // The expected check byte comes from the library's own CalcBcc, so this comparison leans on the
  // BlockCheck test, which pins that function to a literal.
  want.push_back(CalcBcc(want.data(), want.size()));
  EXPECT_EQ(Bytes(out, out + n), want);

  // An empty text is a seven-byte frame; 99 text bytes are the most.
  EXPECT_EQ(BuildReplyFrame(field, nullptr, 0, out, sizeof out), 7u);
  EXPECT_EQ(Bytes(out, out + 7),
            (Bytes{0x02, '0', '1', '0', '0', 0x03, 0x02 ^ '0' ^ '1' ^ '0' ^ '0' ^ 0x03}));
  const Bytes long_text(kMaxReplyText + 1, 'x');
  std::fill(std::begin(out), std::end(out), 0xEE);
  // The buffer is one byte larger than the longest frame, so room is not what stops a 100-byte
  // text here; the text limit is. The next call has a permitted text and one byte too little room.
  EXPECT_EQ(BuildReplyFrame(field, long_text.data(), kMaxReplyText + 1, out, sizeof out), 0u);
  EXPECT_EQ(BuildReplyFrame(field, long_text.data(), kMaxReplyText, out, kMaxReplyFrame - 1), 0u);
  for (uint8_t b : out)
    EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(BuildReplyFrame(field, long_text.data(), kMaxReplyText, out, kMaxReplyFrame),
            kMaxReplyFrame);
  // The longest text fills the two-digit length field, which is why the limit lies at 99.
  EXPECT_EQ(out[3], '9');
  EXPECT_EQ(out[4], '9');
}
