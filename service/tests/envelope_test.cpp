// The envelope codec's limits at their edges, and its two forms of one
// envelope: the JSON the MQTT bridge publishes from, the text a WebSocket
// client gets.
#include <gtest/gtest.h>

#include <string>

#include "envelope.h"

namespace kavrod {
namespace {

using nlohmann::json;

// A number inside depth nested arrays, padded with spaces to bytes.
std::string Nested(int depth, size_t bytes = 0) {
  std::string text = std::string(depth, '[') + "0" + std::string(depth, ']');
  if (text.size() < bytes) text.append(bytes - text.size(), ' ');
  return text;
}

TEST(Envelope, LimitsHoldAtTheirEdges) {
  const struct {
    std::string text;
    JsonProblem problem;
  } cases[] = {
      {Nested(kMaxMessageDepth), JsonProblem::None},
      {Nested(kMaxMessageDepth + 1), JsonProblem::TooDeep},
      {Nested(1, kMaxMessageBytes), JsonProblem::None},
      {Nested(1, kMaxMessageBytes + 1), JsonProblem::TooLarge},
      {Nested(kMaxMessageDepth + 1, kMaxMessageBytes + 1), JsonProblem::TooLarge},
      {"[1,", JsonProblem::NotJson},
      // Cut short at the first value too deep, before the text is over.
      {std::string(kMaxMessageDepth + 1, '[') + "0,x", JsonProblem::TooDeep},
      {std::string(kMaxMessageDepth, '[') + "x", JsonProblem::NotJson},
  };
  for (const auto &c : cases) {
    json out;
    EXPECT_EQ(ParseJsonMessage(c.text, out), c.problem) << c.text.substr(0, 40);
  }
}

TEST(Envelope, RefusalsSayWhichLimit) {
  const struct {
    std::string text;
    std::string description;
  } cases[] = {
      {Nested(1, kMaxMessageBytes + 1), "the message is larger than 64 KiB"},
      {Nested(kMaxMessageDepth + 1), "the message nests deeper than 16 levels"},
      {"{", "the message is not valid JSON"},
      {"[]", "the message needs a header object"},
  };
  for (const auto &c : cases) {
    const auto parsed = ParseCommandMessage(c.text);
    ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << c.description;
    EXPECT_EQ(std::get<Refusal>(parsed).description, c.description);
    EXPECT_STREQ(std::get<Refusal>(parsed).status, ack::kInvalidMessage);
  }
}

// A description with bytes that are not UTF-8 (as a unit's text may be):
// the text form replaces them rather than throwing, and the JSON form reads
// the same once dumped the same way.
TEST(Envelope, CompletionTextIsItsJsonDumped) {
  Completion c;
  c.code = code::kCommandError;
  c.description = "bad \xff byte";
  c.payload = {{"data", "31 30"}};
  const json envelope = CompletionEnvelope("Kavro.QueryState", 7, c);
  const std::string text = CompletionMessage("Kavro.QueryState", 7, c);
  EXPECT_EQ(text, MessageText(envelope));
  const json back = json::parse(text);
  EXPECT_EQ(back["header"], json({{"type", "completion"},
                                  {"name", "Kavro.QueryState"},
                                  {"requestId", 7},
                                  {"version", "2.0"}}));
  EXPECT_EQ(back["payload"]["errorDescription"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(back["payload"]["completionCode"], code::kCommandError);
  EXPECT_EQ(back["payload"]["data"], "31 30");
}

} // namespace
} // namespace kavrod
