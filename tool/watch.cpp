// kavro watch: polls the unit's state and prints a time-stamped line when
// the six bytes change, until Ctrl-C. When the line goes away (an unplugged
// adapter, a simulator that ended) it closes the port and opens it again,
// every second at first and then every few seconds, until it is back.
// Through --service it follows the service's status events instead (or
// with --interval polls through it), and the line lost is the connection
// to the service or the service's port.
// --json: one object a line.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "api/results.h"
#include "guard.h"
#include "model.h"
#include "platform.h"
#include "protocol/hex_text.h"
#include "result_json.h"
#include "service_session.h"
#include "technician.h"

namespace kavro::tool {

namespace {

int g_interval_ms = 500;
bool g_interval_given = false; // through a service: poll instead of its events
CLI::Option *g_interval = nullptr;
constexpr int kFirstReopenMs = 1000, kLongestReopenMs = 4000;

// With --json each line is an object: a state as the result form of every
// command, with its time; the line's events with their time and words.
void PrintState(const Settings &s, const Session &session, const Outcome &o) {
  if (!s.json) {
    std::cout << LocalTimeOfDay() << "  " << hex::Format(o.data);
    if (session.simulated()) std::cout << "  " << sim::DescribeState(o.data.data());
    std::cout << "\n";
    return;
  }
  nlohmann::ordered_json j;
  j["time"] = LocalTimeOfDay();
  j["command"] = o.command->name;
  cli::PutResult(j, *o.command, o.result, o.data, o.trace,
                 session.simulated() ? sim::DescribeState(o.data.data()) : std::string());
  std::cout << j.dump() << "\n";
}

void PrintEvent(const Settings &s, const std::string &event, const std::string &text,
                const char *name = nullptr) {
  if (!s.json) {
    std::cout << LocalTimeOfDay() << "  " << text << "\n";
    return;
  }
  nlohmann::ordered_json j = {{"time", LocalTimeOfDay()}, {"event", event}};
  if (name) j["name"] = name;
  j["message"] = text;
  std::cout << j.dump() << "\n";
}

// Sleeps until then, or less when a soft Ctrl-C (in the shell) arrives.
void SleepUntil(std::chrono::steady_clock::time_point then) {
  while (!Interrupted() && std::chrono::steady_clock::now() < then)
    std::this_thread::sleep_until(
        std::min(then, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
}

// In the shell Ctrl-C ends the watch and the shell goes on; on the command
// line it ends the tool (exit 0).
class WatchInterrupts {
public:
  explicit WatchInterrupts(bool in_shell) : soft_(in_shell) {
    if (soft_) {
      ClearInterrupt();
      SetSoftInterrupt(true);
    } else {
      SetInterruptStatus(kExitOk);
    }
  }
  ~WatchInterrupts() {
    if (!soft_) return;
    // The terminal echoed ^C: the shell's prompt on a line of its own.
    if (Interrupted()) std::cerr << "\n";
    SetSoftInterrupt(false);
    ClearInterrupt();
  }
  WatchInterrupts(const WatchInterrupts &) = delete;
  WatchInterrupts &operator=(const WatchInterrupts &) = delete;

private:
  bool soft_;
};

// Waits before each try to reach the service again, as for a port.
bool Reconnect(const Settings &s, ServiceSession &service) {
  for (int wait_ms = kFirstReopenMs;; wait_ms = std::min(2 * wait_ms, kLongestReopenMs)) {
    SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
    if (Interrupted()) return true;
    if (service.Reopen()) break;
  }
  PrintEvent(s, "reopened", "reopened " + service.path());
  return FlushOutput();
}

// Through a service that polls the unit itself: its status once, then each
// status event it sends, in the forms of a polled watch. The service's
// port gone is the line lost; a unit that does not answer, no state.
int WatchEvents(const Settings &s, ServiceSession &service) {
  const commands::CommandRecord &query = commands::Command(commands::CommandId::QueryState);
  ServiceStatus last;
  bool first = true;
  while (!Interrupted()) {
    ServiceStatus now;
    try {
      now = first ? service.Status() : service.NextStatus();
    } catch (const LineError &e) {
      if (Interrupted()) break; // a soft Ctrl-C ended the wait for an event
      PrintEvent(s, "line lost",
                 "line lost (" + std::string(e.what()) + "): reopening " + service.path(),
                 e.name.c_str());
      if (!FlushOutput() || !Reconnect(s, service)) return kExitFailure;
      if (Interrupted()) break;
      first = true;
      last = ServiceStatus{};
      continue;
    }
    const bool answers = now.device == "online" || now.device == "deviceBusy";
    const bool was = last.device == "online" || last.device == "deviceBusy";
    const std::string why = now.reason + (now.detail.empty() ? "" : ": " + now.detail);
    if (now.device == "noDevice" && last.device != "noDevice") {
      PrintEvent(s, "line lost", "line lost (" + why + "): the service reopens " + service.path(),
                 now.reason.c_str());
    } else if (!answers && now.device != "noDevice" &&
               (now.device != last.device || now.reason != last.reason)) {
      if (last.device == "noDevice") PrintEvent(s, "reopened", "reopened " + service.path());
      PrintEvent(s, "no state", "no state: " + now.device + " (" + why + "); still trying",
                 now.reason.c_str());
    } else if (answers && !now.state.empty() && (!was || now.state != last.state || first)) {
      if (last.device == "noDevice")
        PrintEvent(s, "reopened", "reopened " + service.path());
      else if (!first && !was)
        PrintEvent(s, "answers again", "the unit answers again");
      Outcome o;
      o.command = &query;
      o.data = now.state;
      PrintState(s, service, o);
    }
    if (!FlushOutput()) return kExitFailure; // the reader went away
    first = false;
    last = now;
  }
  return kExitOk;
}

int Watch(const Settings &s) {
  const uint8_t address = ParseAddress(s.address, "the address (-a)");
  const std::shared_ptr<Session> opened =
      UseSession(s, address, s.baud.empty() ? 0 : ParseRate(s.baud), false);
  Session &session = *opened;
  // Ctrl-C is how a watch ends: not a failure.
  const WatchInterrupts interrupts(s.shell_session != nullptr);
  if (auto *service = dynamic_cast<ServiceSession *>(&session); service && !g_interval_given) {
    const int status = WatchEvents(s, *service);
    if (status == kExitOk && !s.shell_session) AwaitInterruptExit();
    return status;
  }
  const commands::CommandRecord &query = commands::Command(commands::CommandId::QueryState);
  std::vector<uint8_t> last;
  int failing = 0;          // the result while the unit does not answer
  std::string failing_name; // or why the session's line gave no result
  while (!Interrupted()) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_interval_ms);
    Outcome o;
    std::optional<LineError> broke;
    try {
      o = session.Run(query, {address}, false);
    } catch (const LineError &e) {
      broke = e;
    }
    if (Interrupted()) {
      if (s.shell_session) break;
      AwaitInterruptExit(); // Ctrl-C closed the port under the poll
    }
    if (broke && !broke->lost) {
      if (failing_name != broke->name)
        PrintEvent(s, "no state", "no state: " + std::string(broke->what()) + "; still trying",
                   broke->name.c_str());
      failing_name = broke->name;
      failing = 0;
    } else if (broke || o.result != KV_OK) {
      const bool lost = broke || (!api::IsUnitCode(o.result) && o.result != KV_ERR_BCC &&
                                  o.result != KV_ERR_PARAM &&
                                  (o.result != KV_ERR_PROTOCOL || session.LineGone()));
      if (lost) {
        const std::string name = broke ? broke->name : api::ResultName(o.result);
        PrintEvent(s, "line lost",
                   "line lost (" + (broke ? std::string(broke->what()) : name) + "): reopening " +
                       session.path(),
                   name.c_str());
        if (!FlushOutput()) return kExitFailure;
        // A pause before each try, also the first: a line that opens and
        // drops at once is not polled in a tight loop.
        for (int wait_ms = kFirstReopenMs;; wait_ms = std::min(2 * wait_ms, kLongestReopenMs)) {
          SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
          if (Interrupted() || session.Reopen()) break;
        }
        if (Interrupted()) break;
        PrintEvent(s, "reopened", "reopened " + session.path());
        if (!FlushOutput()) return kExitFailure;
        failing = 0;
        failing_name.clear();
        last.clear(); // the state is shown again once the unit answers
        continue;
      }
      if (failing != o.result)
        PrintEvent(s, "no state",
                   "no state: " + std::string(api::ResultName(o.result)) + " (" +
                       (api::FindResult(o.result) ? api::FindResult(o.result)->meaning
                                                  : "the unit refused") +
                       "); still trying",
                   api::ResultName(o.result));
      failing = o.result;
      failing_name.clear();
    } else {
      if (failing || !failing_name.empty())
        PrintEvent(s, "answers again", "the unit answers again");
      if (o.data != last || failing || !failing_name.empty()) PrintState(s, session, o);
      failing = 0;
      failing_name.clear();
      last = o.data;
    }
    if (!FlushOutput()) return kExitFailure; // the reader went away
    SleepUntil(next);
  }
  // On the command line the interrupt is ending the tool, its port closed.
  if (!s.shell_session) AwaitInterruptExit();
  return kExitOk;
}

} // namespace

void AddWatchSubcommand(std::vector<Subcommand> &table) {
  Subcommand sc;
  sc.name = "watch";
  sc.help = "poll the unit's state and print a time-stamped line whenever it changes; Ctrl-C "
            "ends it (exit 0)";
  sc.add_options = [](CLI::App &sub) {
    g_interval_ms = 500; // each parse (a shell's line) starts from the default
    g_interval = sub.add_option("--interval", g_interval_ms,
                                "ms between polls (default 500); with --service: poll the unit "
                                "through the service instead of following its status events")
                     ->check(CLI::Range(20, 3600000));
  };
  sc.run = [](const Settings &s, const std::vector<std::string> &) {
    g_interval_given = g_interval && g_interval->count() > 0;
    return Watch(s);
  };
  table.push_back(sc);
}

} // namespace kavro::tool
