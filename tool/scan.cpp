// kavro scan: finds the units on every port at every rate through the
// library's exports, as a host application calls them. One address query
// to the broadcast field per rate tells whether anything answers at that
// rate at all; only then is each address asked with the state query. A
// watchdog closes the port at each probe's deadline (the exchange's time on
// the line plus the --wait margin), which ends the export's wait at once;
// the port is then opened again for the next probe. See tool/README.md.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "api/results.h"
#include "commands/export_calls.h"
#include "guard.h"
#include "port/supported_rates.h"
#include "ports.h"
#include "protocol/frame.h"
#include "protocol/hex_text.h"
#include "protocol/trace.h"
#include "protocol/trace_lines.h"
#include "result_json.h"
#include "technician.h"

namespace kavro::tool {

namespace {

using commands::CommandId;
using commands::CommandRecord;

struct ScanOptions {
  std::vector<std::string> ports;
  std::vector<std::string> rates;
  std::string addresses = "0-15";
  bool identify = false;
  int margin_ms = 80;
  const CLI::Option *rates_option = nullptr, *addresses_option = nullptr;
};
ScanOptions g_options;

struct Found {
  std::string port;
  uint32_t rate = 0;
  uint8_t address = 0;
  std::vector<uint8_t> state;
  std::string identification; // with --identify
  int reset_result = 0;
};

// "0-15", "3,7", "0-3,9".
std::vector<uint8_t> ParseAddresses(const std::string &text) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const size_t dash = part.find('-');
    const uint8_t from = ParseAddress(part.substr(0, dash), "--addresses");
    const uint8_t to =
        dash == std::string::npos ? from : ParseAddress(part.substr(dash + 1), "--addresses");
    if (to < from) throw UsageError{"--addresses: " + part + " runs backwards"};
    for (unsigned a = from; a <= to; ++a)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(static_cast<uint8_t>(a));
    at = comma + 1;
  }
  return out;
}

// A probe's deadline at this rate: the whole exchange on the line (the
// command frame, ACK, ENQ and the reply, 10 bits a byte) plus the margin
// for each of the unit's two turns (acknowledging, answering).
std::chrono::milliseconds ProbeDeadline(const CommandRecord &cmd, uint32_t baud, int margin_ms) {
  const size_t bytes = protocol::kMaxCommandFrame + 2 * protocol::kControlFrameSize +
                       protocol::kReplyDataOffset + cmd.data_size + 2;
  return std::chrono::milliseconds(bytes * 10000 / baud + 2 * static_cast<size_t>(margin_ms));
}

// Whether any bytes came back in a probe: the trace holds a received frame.
bool Answered(int result, const std::string &trace) {
  if (result == KV_OK || result == KV_ERR_BCC || api::IsUnitCode(result)) return true;
  for (const std::string &line : protocol::TraceLines(trace))
    if (line.rfind(protocol::kRxTag, 0) == 0) return true;
  return false;
}

// One port at one rate, opened again after a watchdog closed it.
class ScanLine {
public:
  ScanLine(std::string path, uint32_t baud) : path_(std::move(path)), baud_(baud) {}
  ~ScanLine() { Close(); }
  ScanLine(const ScanLine &) = delete;
  ScanLine &operator=(const ScanLine &) = delete;

  // False (the system's reason set) when the port does not open.
  bool Open() {
    if (handle_) return true;
    ClearOpenFailure();
    handle_ = Kavro_CommOpenWithBaud(path_.c_str(), baud_);
    if (!handle_) return false;
    RegisterPort(handle_);
    return true;
  }
  void Close() {
    if (handle_) ClosePort(handle_);
    handle_ = nullptr;
  }

  struct Probe {
    int result = KV_ERR_PROTOCOL;
    bool cut = false; // the watchdog closed the port
    std::string trace;
  };
  // Runs the command's export; with a deadline, a watchdog closes the port
  // when the export has not returned by then. Call after a successful Open.
  Probe Run(const CommandRecord &cmd, uint8_t address, uint8_t *out,
            std::optional<std::chrono::milliseconds> deadline) {
    Probe p;
    char trace[KV_TRACE_SIZE_MAX] = "";
    if (!deadline) {
      p.result = commands::CallExport(cmd, handle_, {address}, out, trace);
    } else {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      const HANDLE h = handle_;
      std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, *deadline, [&] { return done; })) {
          p.cut = true;
          ClosePort(h); // ends the export's wait with KV_ERR_PROTOCOL
        }
      });
      p.result = commands::CallExport(cmd, h, {address}, out, trace);
      {
        std::lock_guard<std::mutex> lock(m);
        done = true;
      }
      cv.notify_one();
      watchdog.join();
      if (p.cut) handle_ = nullptr;
    }
    p.trace = trace;
    return p;
  }

private:
  std::string path_;
  uint32_t baud_;
  HANDLE handle_ = nullptr;
};

class Progress {
public:
  Progress(size_t total, bool shown) : total_(total), shown_(shown) {}
  void Step(const std::string &port, uint32_t rate, uint8_t address) {
    const size_t done = ++done_;
    if (!shown_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "\r\033[Kscanning %s at %u, address %u (%zu/%zu)", port.c_str(), rate,
                 address, done, total_);
  }
  void Clear() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }

private:
  size_t total_;
  bool shown_;
  std::atomic<size_t> done_{0};
  std::mutex mutex_;
};

// Asks the command at the scan's deadline; a probe cut short after bytes
// came back (a slow unit) is asked again with the library's own waits.
// nullopt when the port could not be opened (the system's reason set).
std::optional<ScanLine::Probe> Ask(ScanLine &line, const CommandRecord &cmd, uint8_t address,
                                   uint8_t *out, uint32_t rate) {
  if (!line.Open()) return std::nullopt;
  ScanLine::Probe p = line.Run(cmd, address, out, ProbeDeadline(cmd, rate, g_options.margin_ms));
  if (!p.cut || !Answered(p.result, p.trace) || Interrupted()) return p;
  if (!line.Open()) return std::nullopt;
  return line.Run(cmd, address, out, std::nullopt);
}

void ScanPort(const std::string &port, const std::vector<uint32_t> &rates,
              const std::vector<uint8_t> &addresses, Progress &progress, std::vector<Found> &found,
              std::vector<std::string> &failures, std::mutex &mutex) {
  const CommandRecord &query = commands::Command(CommandId::QueryState);
  const CommandRecord &reset = commands::Command(CommandId::Reset);
  const CommandRecord &get_address = commands::Command(CommandId::GetAddress);
  const auto open_failed = [&] {
    const std::string why = OpenFailureText(port);
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back("cannot open " + why);
  };
  for (uint32_t rate : rates) {
    if (Interrupted()) break;
    ScanLine line(port, rate);
    // Every unit at this rate answers the broadcast query, whatever its
    // address: silence means none is there. With one address to ask, the
    // broadcast would save nothing.
    if (addresses.size() > 1) {
      uint8_t read[KV_ADDRESS_SIZE] = {};
      const std::optional<ScanLine::Probe> p = Ask(line, get_address, 0, read, rate);
      if (!p) return open_failed();
      if (!Answered(p->result, p->trace)) {
        for (uint8_t address : addresses)
          progress.Step(port, rate, address);
        continue;
      }
    }
    for (uint8_t address : addresses) {
      if (Interrupted()) break;
      uint8_t state[KV_STATE_SIZE] = {};
      const std::optional<ScanLine::Probe> p = Ask(line, query, address, state, rate);
      if (!p) return open_failed();
      progress.Step(port, rate, address);
      // Any well-formed answer, positive or a refusal, is a unit.
      if (p->result != KV_OK && !api::IsUnitCode(p->result)) continue;
      Found f{port, rate, address, {}, {}, 0};
      if (p->result == KV_OK) f.state.assign(state, state + KV_STATE_SIZE);
      if (g_options.identify) {
        // The unit is there: the reset runs with the library's own waits.
        uint8_t info[KV_RESET_INFO_SIZE] = {};
        if (!line.Open()) return open_failed();
        f.reset_result = line.Run(reset, address, info, std::nullopt).result;
        if (f.reset_result == KV_OK)
          f.identification = hex::PrintableText(hex::Bytes(info, info + KV_RESET_INFO_SIZE));
      }
      std::lock_guard<std::mutex> lock(mutex);
      found.push_back(f);
    }
  }
}

// The found unit as kavrod's configuration takes it, named by its place in the list.
UnitLine UnitOf(const Found &f, size_t index) {
  return {"CardReader" + std::to_string(index + 1), StablePortPath(f.port), f.rate, f.address};
}

nlohmann::ordered_json ToJson(const Found &f, size_t index) {
  nlohmann::ordered_json j = {
      {"port", f.port}, {"rate", f.rate}, {"address", f.address}, {"state", cli::DataHex(f.state)}};
  if (g_options.identify) {
    j["reset"] = api::ResultName(f.reset_result);
    j["identification"] = f.identification;
  }
  j["config"] = ConfigJson(UnitOf(f, index));
  return j;
}

int Scan(const Settings &s) {
  std::vector<std::string> ports = g_options.ports;
  if (s.port_given) ports.insert(ports.begin(), s.port);
  for (const std::string &p : ports)
    if (p.empty()) throw UsageError{"--port is empty"};
  if (ports.empty())
    for (const SerialDevice &d : ListSerialDevices(false))
      if (d.can_open && !d.busy) ports.push_back(d.device);
  // -b and -a narrow the scan to that rate and that address.
  if (!s.baud.empty() && g_options.rates_option->count() > 0)
    throw UsageError{"scan: give the rate with -b or with --rates, not both"};
  if (s.address_given && g_options.addresses_option->count() > 0)
    throw UsageError{"scan: give the address with -a or with --addresses, not both"};
  std::vector<uint32_t> rates;
  for (const std::string &r : g_options.rates)
    rates.push_back(ParseRate(r));
  if (!s.baud.empty()) rates = {ParseRate(s.baud)};
  if (rates.empty())
    for (const port::SupportedRate &r : port::kSupportedRates)
      rates.push_back(r.baud);
  const std::vector<uint8_t> addresses =
      s.address_given ? std::vector<uint8_t>{ParseAddress(s.address, "the address (-a)")}
                      : ParseAddresses(g_options.addresses);
  if (ports.empty()) {
    std::cerr << "kavro: no serial devices to scan (see 'kavro ports'; --port names one)\n";
    return kExitFailure;
  }
  if (g_options.identify && !s.json)
    std::cout << "--identify: each unit found is reset to read its information\n";

  const auto start = std::chrono::steady_clock::now();
  Progress progress(ports.size() * rates.size() * addresses.size(), !s.json && StderrIsTerminal());
  std::vector<Found> found;
  std::vector<std::string> failures;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (const std::string &p : ports)
    threads.emplace_back(
        [&, p] { ScanPort(p, rates, addresses, progress, found, failures, mutex); });
  for (std::thread &t : threads)
    t.join();
  progress.Clear();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
    return std::tie(a.port, a.rate, a.address) < std::tie(b.port, b.rate, b.address);
  });

  for (const std::string &f : failures)
    std::cerr << "kavro: " << f << "\n";
  if (s.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < found.size(); ++i)
      list.push_back(ToJson(found[i], i));
    std::cout << list.dump() << "\n";
  } else {
    for (size_t i = 0; i < found.size(); ++i) {
      const Found &f = found[i];
      std::printf("%s  %u baud  address %u", f.port.c_str(), f.rate, f.address);
      if (g_options.identify)
        std::printf("  %s", f.reset_result == KV_OK
                                ? ("\"" + f.identification + "\" (reset)").c_str()
                                : api::ResultName(f.reset_result));
      std::printf("\n");
      PrintUnitLine(UnitOf(f, i));
    }
    std::printf("%zu unit%s found on %zu port%s in %.1f s\n", found.size(),
                found.size() == 1 ? "" : "s", ports.size(), ports.size() == 1 ? "" : "s", seconds);
  }
  if (!failures.empty()) return kExitFailure;
  return found.empty() ? kExitNegative : kExitOk;
}

} // namespace

void AddScanSubcommand(std::vector<Subcommand> &table) {
  Subcommand sc;
  sc.name = "scan";
  sc.help = "find units: ask each address at each rate on each port with the state query "
            "(exit 0 units found, 1 none, 2 a port failed)";
  sc.add_options = [](CLI::App &sub) {
    sub.add_option("--port", g_options.ports,
                   "a port to scan (repeatable); default: every free one 'kavro ports' lists");
    g_options.rates_option =
        sub.add_option("--rates", g_options.rates,
                       "rates to try, e.g. 9600,19200; default all six, or the one of -b")
            ->delimiter(',');
    g_options.addresses_option = sub.add_option(
        "--addresses", g_options.addresses, "addresses to ask, e.g. 0-15 or 3,7; or the one of -a");
    sub.add_flag("--identify", g_options.identify,
                 "reset each unit found and show its information text");
    sub.add_option("--wait", g_options.margin_ms,
                   "ms a unit may take to acknowledge beyond the line time (default 80)")
        ->check(CLI::Range(10, 8000));
  };
  sc.run = [](const Settings &s, const std::vector<std::string> &) { return Scan(s); };
  table.push_back(sc);
}

} // namespace kavro::tool
