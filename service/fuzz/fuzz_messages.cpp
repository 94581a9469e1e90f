// Feeds arbitrary client messages to a unit service's (or the publisher's)
// channel over the memory port. Input: one selector byte (bit 0: the
// publisher), then messages separated by newlines; an empty one stands for
// a binary frame.
//
// Checks: every reply is a well-formed acknowledge or completion; each
// accepted command gets exactly one completion after its acknowledge and a
// refused one none; nothing stays pending.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel.h"
#include "config.h"
#include "log.h"
#include "metrics.h"
#include "service.h"

namespace {

using nlohmann::json;

constexpr size_t kMaxMessages = 64;

[[noreturn]] void Die(const char *what, const std::string &detail) {
  std::fprintf(stderr, "fuzz_messages: %s: %s\n", what, detail.c_str());
  std::abort();
}

// One service for the whole run: two units sharing a line, one alone.
kavrod::Service &TheService() {
  static kavrod::Metrics metrics;
  static kavrod::Service *service = [] {
    kavrod::log::SetLevel(kavrod::log::Level::Error);
    std::string error;
    // The memory port opens any name; /dev/null exists, so a silent unit
    // reads as offline rather than as a lost line.
    const auto config = kavrod::ParseConfig(R"({"queueLimit": 8, "units": [
      {"name": "A", "port": "/dev/null", "address": 0, "pollMs": 0},
      {"name": "B", "port": "/dev/null", "address": 1, "pollMs": 0, "profile": "kavro-sim"}]})",
                                            error);
    if (!config) Die("configuration", error);
    auto *s = new kavrod::Service(*config, {"/dev/null", "/dev/null"}, metrics);
    s->Start();
    return s;
  }();
  return *service;
}

struct Replies {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> texts;
};

void Check(const std::vector<std::string> &texts) {
  std::set<int64_t> pending;
  for (const std::string &t : texts) {
    json m;
    try {
      m = json::parse(t);
    } catch (const json::exception &e) {
      Die("reply is not JSON", t);
    }
    if (!m.is_object() || !m.contains("header") || !m["header"].is_object() ||
        !m.contains("payload") || !m["payload"].is_object())
      Die("reply lacks header or payload", t);
    const json &h = m["header"];
    if (h.value("version", "") != "2.0" || !h.contains("requestId")) Die("bad header", t);
    const std::string type = h.value("type", "");
    if (type == "acknowledge") {
      if (!h.contains("status")) Die("acknowledge without status", t);
      if (h["status"].is_null()) {
        const int64_t id = h["requestId"].get<int64_t>();
        if (!pending.insert(id).second) Die("second acknowledge for a pending id", t);
      } else if (!h["status"].is_string() || !h.contains("errorDescription")) {
        Die("error acknowledge without a status word and description", t);
      }
    } else if (type == "completion") {
      const int64_t id = h["requestId"].get<int64_t>();
      if (!pending.erase(id)) Die("completion without an accepted command", t);
      const json &p = m["payload"];
      if (!p.contains("completionCode") || !p["completionCode"].is_string())
        Die("completion without completionCode", t);
      if (p["completionCode"] != "success" && !p.contains("errorDescription"))
        Die("failed completion without errorDescription", t);
    } else {
      Die("unexpected message type", t);
    }
  }
  if (!pending.empty()) Die("accepted commands without completion", std::to_string(pending.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  kavrod::Service &service = TheService();
  auto replies = std::make_shared<Replies>();
  const bool publisher = (data[0] & 1) != 0;
  const std::string unit = publisher ? "" : ((data[0] & 2) ? "B" : "A");
  kavrod::Channel channel(service, unit, "ws://127.0.0.1:5846/xfs4iot/v1.0/",
                          [replies](std::string text) {
                            const std::lock_guard<std::mutex> lock(replies->mutex);
                            replies->texts.push_back(std::move(text));
                            replies->arrived.notify_all();
                          });
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t start = 0, count = 0;
  while (start <= input.size() && count++ < kMaxMessages) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    if (end == start)
      channel.OnBinary();
    else
      channel.OnText(std::string_view(input).substr(start, end - start));
    start = end + 1;
  }
  // Line commands finish at once over the memory port's clock; anything
  // still pending after this long is stuck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The channel frees a command's id and sends its completion under its
  // own lock, so the last completion has arrived once nothing is pending.
  // (Pending takes that lock: never ask while holding the replies' lock.)
  while (channel.Pending() != 0) {
    if (std::chrono::steady_clock::now() > deadline) Die("stuck", "commands never completed");
    std::unique_lock<std::mutex> lock(replies->mutex);
    replies->arrived.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::vector<std::string> texts;
  {
    const std::lock_guard<std::mutex> lock(replies->mutex);
    texts = replies->texts;
  }
  Check(texts);
  return 0;
}
