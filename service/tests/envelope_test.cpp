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
// the same once dumped the same way. The code and description are the
// header's; the payload keeps only the message's own fields.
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
                                  {"version", "2.0"},
                                  {"completionCode", code::kCommandError},
                                  {"errorDescription", "bad \xef\xbf\xbd byte"}}));
  EXPECT_EQ(back["payload"], json({{"data", "31 30"}}));
}

// Which header each envelope gets: a success has no description, a failure
// always one (its code when none was given), a refused acknowledge its
// status and description, an accepted one a null status and none.
TEST(Envelope, HeadersCarryWhatEachTypeNeeds) {
  const struct {
    json envelope;
    json header;
  } cases[] = {
      {CompletionEnvelope("Common.Status", 1, {code::kSuccess, "", {{"common", 1}}}, "3.0"),
       {{"type", "completion"},
        {"name", "Common.Status"},
        {"requestId", 1},
        {"version", "3.0"},
        {"completionCode", "success"}}},
      {CompletionEnvelope("CardReader.Move", 2, {code::kTimeOut, "", json::object()}),
       {{"type", "completion"},
        {"name", "CardReader.Move"},
        {"requestId", 2},
        {"version", "2.0"},
        {"completionCode", "timeOut"},
        {"errorDescription", "timeOut"}}},
      {CompletionEnvelope(nullptr, nullptr, {code::kInvalidData, "no name", json::object()}),
       {{"type", "completion"},
        {"name", nullptr},
        {"requestId", nullptr},
        {"version", "2.0"},
        {"completionCode", "invalidData"},
        {"errorDescription", "no name"}}},
      {AcknowledgeEnvelope("Common.Status", 3, nullptr, "ignored"),
       {{"type", "acknowledge"},
        {"name", "Common.Status"},
        {"requestId", 3},
        {"version", "2.0"},
        {"status", nullptr}}},
      {AcknowledgeEnvelope(nullptr, nullptr, ack::kInvalidRequestId, "why"),
       {{"type", "acknowledge"},
        {"name", nullptr},
        {"requestId", nullptr},
        {"version", "2.0"},
        {"status", "invalidRequestID"},
        {"errorDescription", "why"}}},
      {EventEnvelope("Common.StatusChangedEvent", json::object()),
       {{"type", "unsolicited"}, {"name", "Common.StatusChangedEvent"}, {"version", "2.0"}}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.envelope["header"], c.header) << c.envelope.dump();
    EXPECT_FALSE(c.envelope["payload"].contains("completionCode")) << c.envelope.dump();
  }
}

// A request id that is there but not a positive integer is refused as an
// invalid request id, echoed only when it is an integer; a message that is
// not a readable command is an invalid message.
TEST(Envelope, RequestIdsThatAreNotPositiveIntegers) {
  const struct {
    const char *request_id; // JSON text, nullptr: left out
    const char *status;
    json echoed;
  } cases[] = {
      {"\"5\"", ack::kInvalidRequestId, nullptr},
      {"1.5", ack::kInvalidRequestId, nullptr},
      {"true", ack::kInvalidRequestId, nullptr},
      {"{}", ack::kInvalidRequestId, nullptr},
      {"null", ack::kInvalidRequestId, nullptr},
      {nullptr, ack::kInvalidRequestId, nullptr},
      {"0", ack::kInvalidRequestId, 0},
      {"-6", ack::kInvalidRequestId, -6},
      {"9223372036854775808", ack::kInvalidRequestId, 9223372036854775808ull},
  };
  for (const auto &c : cases) {
    std::string header = R"({"type": "command", "name": "Common.Status")";
    if (c.request_id) header += std::string(R"(, "requestId": )") + c.request_id;
    const auto parsed = ParseCommandMessage(R"({"header": )" + header + "}}");
    const std::string what = c.request_id ? c.request_id : "(none)";
    ASSERT_TRUE(std::holds_alternative<Refusal>(parsed)) << what;
    const Refusal &r = std::get<Refusal>(parsed);
    EXPECT_STREQ(r.status, c.status) << what;
    EXPECT_EQ(r.request_id, c.echoed) << what;
    EXPECT_FALSE(r.description.empty()) << what;
  }
  const auto fine = ParseCommandMessage(
      R"({"header": {"type": "command", "name": "Common.Status", "requestId": 9223372036854775807}})");
  ASSERT_TRUE(std::holds_alternative<Command>(fine));
  EXPECT_EQ(std::get<Command>(fine).request_id, INT64_MAX);
}

} // namespace
} // namespace kavrod
