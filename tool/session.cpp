/*
 * Checks the words of a command line, holds the connection to the unit, runs one command on it and
 * tells the result. The path is parse, UseSession, Run, Report, ExitFor: the parsers throw
 * UsageError on bad text, Run packs the result, reply bytes, trace and times into an Outcome, and
 * the reporting functions work from that. Within PortSession, Reopen is the one place that sets
 * port_ and identity_, on which Run and LineGone rely.
 */
#include "session.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "api/results.h"
#include "commands/byte_grammar.h"
#include "commands/export_calls.h"
#include "guard.h"
#include "model.h"
#include "port/rate_text.h"
#include "protocol/hex_text.h"
#include "protocol/trace_lines.h"
#include "result_json.h"
#include "service_session.h"

namespace kavro::tool {

namespace {

// The order of the tests decides the wording: a result the table knows gets its name even when it
// lies within 1 to 255, and an unlisted one there is shown as a unit code. An unlisted 65 ends in
// "(65)", while an unlisted 300 becomes "result 300".
std::string ResultText(int r, bool simulated) {
  if (r == KV_OK) return "KV_OK";
  if (const api::ResultInfo *info = api::FindResult(r))
    return std::string(info->name) + ": " + info->meaning;
  if (r > 0 && r <= 255) {
    std::string s =
        "unit code " + hex::HexByte(static_cast<uint8_t>(r)) + " (" + std::to_string(r) + ")";
    if (simulated && sim::CodeMeaning(r)) s += std::string(": ") + sim::CodeMeaning(r);
    return s;
  }
  return "result " + std::to_string(r);
}

// An elapsed-time line on a terminal while a command waits for the unit.
class WaitIndicator {
public:
  // The thread starts in the body, once done_ is initialized, because it reads done_ at once. When
  // disabled there is no thread, and the destructor has nothing to join.
  explicit WaitIndicator(bool enabled) {
    if (!enabled) return;
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      bool shown = false;
      while (!done_.load()) {
        // The short sleep bounds how long the destructor waits in join. A command done after 0.3 s
        // prints nothing; one that takes 2 s shows its line from about 0.5 s on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s >= 0.5 && !done_.load()) {
          std::fprintf(stderr, "\rwaiting for the unit... %4.1f s (up to 24 s)", s);
          shown = true;
        }
      }
      if (shown) std::fprintf(stderr, "\r\033[K");
    });
  }
  ~WaitIndicator() {
    // The flag must be set before the join, or the loop would not end; the join must come before
    // thread_ is destroyed, as destroying a joinable thread ends the program.
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

} // namespace

void WithWaitIndicator(bool enabled, const std::function<void()> &work) {
  // If work throws, the destructor still stops the thread and clears the line before the exception
  // goes on.
  WaitIndicator wait(enabled);
  work();
}

uint8_t ParseAddress(const std::string &text, const char *what) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  // strtoul gives 0 for empty text, takes a sign and stops at the first bad character, so these
  // are refused here. "7x" leaves end at the x, and a number too large for unsigned long comes
  // back as ULONG_MAX, which is over the limit.
  if (text.empty() || *end != '\0' || text[0] == '-' || text[0] == '+' || v > KV_MAX_ADDRESS)
    throw UsageError{std::string(what) + " must be 0 to 15, not '" + text + "'"};
  return static_cast<uint8_t>(v);
}

uint32_t ParseRate(const std::string &text) {
  if (const port::SupportedRate *r = port::ParseRateText(text)) return r->baud;
  throw UsageError{"the rate must be one of " + port::RateListText() + ", not '" + text + "'"};
}

uint8_t ParseByte(const std::string &text, const char *what) {
  if (const std::optional<uint8_t> b = commands::ParseByte(text)) return *b;
  throw UsageError{std::string(what) + ": " + commands::kByteGrammar + "; not '" + text + "'"};
}

PortSession::PortSession(const Settings &s, uint8_t address, uint32_t baud, bool demo) {
  std::string path = s.port;
  // An unset shell variable must not quietly select the simulated unit.
  if (s.port_given && path.empty()) throw UsageError{"--port is empty"};
  if (!s.port_given) {
    sim_ = StartBuiltInUnit(s, address, baud, demo, path);
  } else if (!s.sim_faults.empty()) {
    throw UsageError{"--sim-fault applies to the built-in simulated unit, not to --port"};
  }
  path_ = path;
  baud_ = baud;
  // If this throws, the destructor does not run, but port_ is null by then and the members already
  // built, sim_ among them, are still released.
  if (!Reopen()) throw OpenError("cannot open " + OpenFailureText(path));
}

PortSession::~PortSession() {
  // Runs before the members are destroyed, so the built-in unit in sim_ outlives the handle opened
  // on it.
  if (port_) ClosePort(port_);
}

bool PortSession::Reopen() {
  // port_ is overwritten below with the new handle or with null, so a failed open leaves no closed
  // handle for the destructor to close again.
  if (port_) ClosePort(port_);
  ClearOpenFailure();
  port_ = baud_ ? Kavro_CommOpenWithBaud(path_.c_str(), baud_) : Kavro_CommOpen(path_.c_str());
  // The library leaves the system's reason for a failed open as it was set.
  if (!port_) return false;
  RegisterPort(port_);
  identity_ = LineIdentity(path_);
  return true;
}

bool PortSession::LineGone() const {
  // A path that names nothing now, or another device (a new simulator on
  // the same link), is no longer the line that was opened.
  const std::string now = LineIdentity(path_);
  return now.empty() || now != identity_;
}

Outcome PortSession::Run(const commands::CommandRecord &cmd, const commands::CommandArgs &args,
                         bool indicator) {
  Outcome o;
  o.command = &cmd;
  // Both buffers start zeroed, so a call that writes no trace yields an empty one. The record's
  // data_size must not exceed KV_RESET_INFO_SIZE, as that many bytes are copied from out below.
  char trace[KV_TRACE_SIZE_MAX] = "";
  uint8_t out[KV_RESET_INFO_SIZE] = {};
  o.started = std::chrono::system_clock::now();
  // The steady clock measures the duration, which a change of the system time would falsify; the
  // system clock gives the time of day for the trace.
  const auto start = std::chrono::steady_clock::now();
  {
    WaitIndicator wait(indicator);
    o.result = kavro::commands::CallExport(cmd, port_, args, out, trace);
  }
  o.took = std::chrono::steady_clock::now() - start;
  o.trace = trace;
  // A failed command leaves data empty, and PrintHuman depends on that to skip the reply lines.
  if (o.result == KV_OK) o.data.assign(out, out + cmd.data_size);
  return o;
}

std::unique_ptr<Session> OpenSession(const Settings &s, uint8_t address, uint32_t baud, bool demo) {
  // The service's unit is as it is: its address and rate are the service's.
  if (s.service_given) return std::make_unique<ServiceSession>(s);
  return std::make_unique<PortSession>(s, address, baud, demo);
}

std::shared_ptr<Session> UseSession(const Settings &s, uint8_t address, uint32_t baud, bool demo) {
  // The address, rate and demo flag have no effect here: the shell's session keeps those it was
  // opened with.
  if (s.shell_session) return s.shell_session;
  return OpenSession(s, address, baud, demo);
}

namespace {

using protocol::TraceLines;

void PrintJson(const Outcome &o, bool simulated) {
  nlohmann::ordered_json j;
  j["command"] = o.command->name;
  // Decided by the size of the reply, not by the command; a failed command has no data and so gets
  // no description.
  const bool described = simulated && o.data.size() == KV_STATE_SIZE;
  cli::PutResult(j, *o.command, o.result, o.data, o.trace,
                 described ? sim::DescribeState(o.data.data()) : std::string());
  if (o.result != KV_OK) j["message"] = ResultText(o.result, simulated);
  std::cout << j.dump() << "\n";
}

// The trace lines with their times, as the tool had them: the first (the
// command frame, sent as the call began) at the start, the others when the
// call handed the trace back at its end; the library's buffer is read
// only then.
void PrintTrace(std::ostream &out, const Outcome &o) {
  const std::vector<std::string> lines = TraceLines(o.trace);
  // Adding the measured duration to the start keeps the time of day in step with the offset
  // printed beside it: a start at 10:00:00 and 1.5 s taken give 10:00:01.5.
  const auto ended =
      o.started + std::chrono::duration_cast<std::chrono::system_clock::duration>(o.took);
  for (size_t i = 0; i < lines.size(); ++i)
    out << "  "
        << (i == 0 ? protocol::StampedLine(o.started, {}, lines[i])
                   : protocol::StampedLine(ended, o.took, lines[i]))
        << "\n";
}

void PrintHuman(std::ostream &out, const Outcome &o, const Settings &s, bool simulated) {
  using commands::CommandId;
  out << o.command->name << ": " << ResultText(o.result, simulated) << "\n";
  // This test also guards the reading of data[0] for the decoded address.
  if (!o.data.empty()) {
    out << "  data: " << hex::Format(o.data) << "\n";
    if (o.command->id == CommandId::QueryState && simulated)
      out << "  simulated unit: " << sim::DescribeState(o.data.data()) << "\n";
    if (o.command->id == CommandId::Reset) {
      out << "  text: \"" << hex::PrintableText(o.data) << "\"\n";
    }
    if (o.command->hand_back == commands::HandBack::DecodedAddress)
      out << "  address: " << int(o.data[0]) << "\n";
  }
  if (s.trace || o.result != KV_OK) PrintTrace(out, o);
}

} // namespace

void Report(const Outcome &o, const Settings &s, bool simulated) {
  if (!s.json) return PrintHuman(std::cout, o, s, simulated);
  PrintJson(o, simulated);
  // A failure is also told in words, where a person watching sees it.
  if (o.result != KV_OK) PrintHuman(std::cerr, o, s, simulated);
}

void ReportFailure(const Settings &s, const std::string &name, const std::string &message) {
  std::cerr << "kavro: " << message << "\n";
  if (!s.json) return;
  nlohmann::ordered_json j;
  cli::PutFailure(j, std::nullopt, name, message);
  std::cout << j.dump() << "\n";
}

int ExitFor(int r) {
  // The statuses rise with severity, because callers combine several of them with std::max.
  if (r == KV_OK) return kExitOk;
  if (api::IsUnitCode(r)) return kExitNegative;
  return kExitFailure;
}

} // namespace kavro::tool
