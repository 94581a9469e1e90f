// kavro: drives a card unit command by command from a shell, through the
// library's exported functions, and shows what went over the line.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "Kavro_DLL.h"
#include "ports.h"
#include "unit.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNegative = 1;
constexpr int kExitFailure = 2;
constexpr int kExitUsage = 64;

struct UsageError {
  std::string message;
};

// A byte given as a number (49, 0x31) or as a quoted character ('1').
uint8_t ParseByte(const std::string &text, const char *what) {
  if (text.size() == 3 && text.front() == '\'' && text.back() == '\'')
    return static_cast<uint8_t>(text[1]);
  if (text.size() == 1 && !std::isdigit(static_cast<unsigned char>(text[0])))
    return static_cast<uint8_t>(text[0]);
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || v > 255 || text[0] == '-')
    throw UsageError{std::string(what) +
                     " must be a byte: a number 0 to 255 (49, 0x31) or a "
                     "quoted character ('1'), not '" +
                     text + "'"};
  return static_cast<uint8_t>(v);
}

uint8_t ParseAddress(const std::string &text, const char *what) {
  char *end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || text[0] == '-' || v > KV_MAX_ADDRESS)
    throw UsageError{std::string(what) + " must be 0 to 15, not '" + text + "'"};
  return static_cast<uint8_t>(v);
}

uint32_t ParseRate(const std::string &text) {
  for (uint32_t r : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u})
    if (text == std::to_string(r)) return r;
  throw UsageError{"the rate must be 1200, 2400, 4800, 9600, 19200 or 38400, not '" + text + "'"};
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    s += two;
  }
  return s;
}

std::vector<std::string> TraceLines(const std::string &trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string ResultName(int r) {
  switch (r) {
  case KV_OK: return "KV_OK";
  case KV_ERR_PROTOCOL: return "KV_ERR_PROTOCOL";
  case KV_ERR_BCC: return "KV_ERR_BCC";
  case KV_ERR_PARAM: return "KV_ERR_PARAM";
  case KV_ERR_CLOSE: return "KV_ERR_CLOSE";
  default: return r > 0 && r <= 255 ? "UNIT_CODE" : "UNKNOWN";
  }
}

const char *SimCodeMeaning(int code) {
  switch (code) {
  case kavro::sim::kCodeDisabled: return "unit disabled";
  case kavro::sim::kCodeNoCard: return "no card where the command needs one";
  case kavro::sim::kCodeBadParam: return "parameter out of range";
  case kavro::sim::kCodeUnknown: return "unknown command";
  default: return nullptr;
  }
}

std::string ResultText(int r, bool simulated) {
  switch (r) {
  case KV_OK: return "KV_OK";
  case KV_ERR_PROTOCOL: return "KV_ERR_PROTOCOL: no valid reply from the unit";
  case KV_ERR_BCC:
    return "KV_ERR_BCC: the reply's block check is wrong (a unit code 0x14 reads the same)";
  case KV_ERR_PARAM: return "KV_ERR_PARAM: argument out of range";
  default: break;
  }
  if (r > 0 && r <= 255) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "unit code 0x%02X (%d)", r, r);
    std::string s = buf;
    if (simulated && SimCodeMeaning(r)) s += std::string(": ") + SimCodeMeaning(r);
    return s;
  }
  return "result " + std::to_string(r);
}

int ExitFor(int r) {
  if (r == KV_OK) return kExitOk;
  if (r > 0 && r <= 255 && r != KV_ERR_BCC) return kExitNegative;
  return kExitFailure;
}

std::string Printable(uint8_t b) {
  char buf[16];
  if (b >= 0x20 && b < 0x7F)
    std::snprintf(buf, sizeof buf, "'%c'", b);
  else
    std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

std::string DecodeSimState(const std::vector<uint8_t> &s) {
  static const char *cards[] = {"no card", "card at the front", "card inside", "card captured"};
  static const char *rates[] = {"1200", "2400", "4800", "9600", "19200", "38400"};
  std::string out = (s[0] >= '0' && s[0] <= '3') ? cards[s[0] - '0'] : "card " + Printable(s[0]);
  out += s[1] == '1' ? ", enabled" : ", disabled";
  out += ", auto-eject time " + Printable(s[2]) + ", termination position " + Printable(s[3]);
  out += (s[4] >= '0' && s[4] <= '5') ? std::string(", ") + rates[s[4] - '0'] + " baud"
                                      : ", rate " + Printable(s[4]);
  out += ", " + std::string(1, static_cast<char>(s[5])) + " captured";
  return out;
}

// An elapsed-time line on a terminal while a command waits for the unit.
class WaitIndicator {
public:
  explicit WaitIndicator(bool enabled) {
    if (!enabled) return;
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      bool shown = false;
      while (!done_.load()) {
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
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Settings {
  std::string port;
  std::string baud;
  std::string address = "0";
  bool trace = false;
  bool json = false;
  std::vector<std::string> sim_faults;
};

struct Outcome {
  std::string command;
  int result = 0;
  std::vector<uint8_t> data; // handed back on success
  std::string trace;
};

class Session {
public:
  // Opens the port, or starts the built-in simulated unit when none is given.
  // address and baud are the parsed -a and -b (0: the 9600 open).
  Session(const Settings &s, uint8_t address, uint32_t baud, bool demo) {
    std::string path = s.port;
    if (path.empty()) {
      kavro::sim::Options o;
      o.model.address = address;
      o.model.enabled = !demo;      // the demo shows the enable command at work
      if (demo) o.pace_baud = 9600; // as fast as a real unit at 9600 baud
      sim_ = kavro::sim::Unit::OnPty(o);
      if (!sim_) throw std::runtime_error("cannot start the simulated unit: no pseudo-terminal");
      for (const std::string &t : s.sim_faults) {
        kavro::sim::Fault f;
        std::string error;
        if (!kavro::sim::ParseFault(t, f, error)) throw UsageError{"--sim-fault: " + error};
        sim_->QueueFault(f);
      }
      path = sim_->path();
      std::cerr << "kavro: no --port given: using the built-in simulated unit on " << path << "\n";
    } else if (!s.sim_faults.empty()) {
      throw UsageError{"--sim-fault applies to the built-in simulated unit, not to --port"};
    }
    port_ = baud ? Kavro_CommOpenWithBaud(path.c_str(), baud) : Kavro_CommOpen(path.c_str());
    if (!port_) throw std::runtime_error("cannot open " + kavro::tool::ExplainOpenFailure(path));
  }
  ~Session() {
    if (port_) Kavro_CommClose(port_);
  }
  HANDLE port() const { return port_; }
  bool simulated() const { return sim_ != nullptr; }
  kavro::sim::Unit *sim() const { return sim_.get(); }

private:
  std::unique_ptr<kavro::sim::Unit> sim_;
  HANDLE port_ = nullptr;
};

using Command = std::function<int(HANDLE, uint8_t *out, char *trace)>;

Outcome Run(const Session &session, const std::string &name, const Command &cmd, size_t data_len,
            bool indicator) {
  Outcome o;
  o.command = name;
  char trace[KV_TRACE_SIZE_MAX] = "";
  uint8_t out[KV_RESET_INFO_SIZE] = {};
  {
    WaitIndicator wait(indicator);
    o.result = cmd(session.port(), out, trace);
  }
  o.trace = trace;
  if (o.result == KV_OK) o.data.assign(out, out + data_len);
  return o;
}

void PrintJson(const Outcome &o) {
  std::string s = "{\"command\":\"" + o.command + "\",\"result\":" + std::to_string(o.result) +
                  ",\"name\":\"" + ResultName(o.result) + "\",\"data\":[";
  for (size_t i = 0; i < o.data.size(); ++i)
    s += (i ? "," : "") + std::to_string(o.data[i]);
  s += "],\"trace\":[";
  const auto lines = TraceLines(o.trace);
  for (size_t i = 0; i < lines.size(); ++i)
    s += std::string(i ? "," : "") + "\"" + lines[i] + "\"";
  std::cout << s << "]}" << std::endl;
}

void PrintHuman(const Outcome &o, const Settings &s, bool simulated) {
  std::cout << o.command << ": " << ResultText(o.result, simulated) << "\n";
  if (!o.data.empty()) {
    std::cout << "  data: " << Hex(o.data) << "\n";
    if (o.command == "state" && simulated)
      std::cout << "  simulated unit: " << DecodeSimState(o.data) << "\n";
    if (o.command == "reset") {
      std::string text;
      for (uint8_t b : o.data)
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      std::cout << "  text: \"" << text << "\"\n";
    }
    if (o.command == "get-address") std::cout << "  address: " << int(o.data[0]) << "\n";
  }
  if (s.trace || o.result != KV_OK)
    for (const std::string &line : TraceLines(o.trace))
      std::cout << "  " << line << "\n";
}

void Report(const Outcome &o, const Settings &s, bool simulated) {
  if (s.json)
    PrintJson(o);
  else
    PrintHuman(o, s, simulated);
}

int Demo(const Session &session, const Settings &s, uint8_t a) {
  char version[KV_VERSION_SIZE];
  Kavro_GetSysVerion(nullptr, version);
  if (!s.json) std::cout << "library version: " << version << "\n\n";
  struct Step {
    const char *what;
    const char *name;
    Command cmd;
    size_t data_len;
  };
  const Step steps[] = {
      {"reset the unit and read its 16 bytes of identification", "reset",
       [a](HANDLE h, uint8_t *o, char *t) { return Kavro_Reset(h, a, o, t); }, 16},
      {"query its six state bytes", "state",
       [a](HANDLE h, uint8_t *o, char *t) { return Kavro_QueryState(h, a, o, t); }, 6},
      {"enable it", "enable",
       [a](HANDLE h, uint8_t *, char *t) { return Kavro_EnableWork(h, a, '1', t); }, 0},
      {"take the card at the front in", "capture back",
       [a](HANDLE h, uint8_t *, char *t) { return Kavro_CaptureCardBack(h, a, t); }, 0},
      {"give it back to the front", "eject front",
       [a](HANDLE h, uint8_t *, char *t) { return Kavro_EjectCardFront(h, a, t); }, 0},
      {"capture it into the bin", "capture out",
       [a](HANDLE h, uint8_t *, char *t) { return Kavro_CaptureCardOut(h, a, t); }, 0},
      {"query the state again", "state",
       [a](HANDLE h, uint8_t *o, char *t) { return Kavro_QueryState(h, a, o, t); }, 6},
      {"ask for the unit's address (sent to the broadcast field 99)", "get-address",
       [](HANDLE h, uint8_t *o, char *t) { return Kavro_GetMacAddr(h, o, t); }, 1},
  };
  Settings shown = s;
  shown.trace = true;
  int worst = kExitOk;
  int n = 0;
  for (const Step &step : steps) {
    if (!s.json) std::cout << ++n << ". " << step.what << "\n";
    const Outcome o = Run(session, step.name, step.cmd, step.data_len, false);
    Report(o, shown, session.simulated());
    if (!s.json) std::cout << "\n";
    worst = std::max(worst, ExitFor(o.result));
  }
  return worst;
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"kavro: drive a card capture and eject unit on a serial line, one command at a "
               "time, and see every byte that goes over the line. Without --port it runs "
               "against a built-in simulated unit."};
  app.require_subcommand(1);
  Settings s;
  app.add_option("-p,--port", s.port, "serial device of the unit, e.g. /dev/ttyUSB0");
  app.add_option("-b,--baud", s.baud, "open at this rate (1200 ... 38400); default 9600");
  app.add_option("-a,--address", s.address, "unit address 0 to 15 (default 0)");
  app.add_flag("-v,--trace", s.trace, "print the hex trace of every command");
  app.add_flag("--json", s.json, "print one JSON object per command");
  app.add_option("--sim-fault", s.sim_faults,
                 "fault for the built-in simulated unit's next exchange (repeatable); "
                 "'kavro-sim --fault-help' lists them");

  std::string p1, p2, p3;
  std::string chosen;
  auto sub = [&](const char *name, const char *help) {
    CLI::App *c = app.add_subcommand(name, help);
    c->callback([&chosen, name] { chosen = name; });
    return c;
  };
  auto simple = [&](const char *name, const char *help, const char *arg, const char *arg_help,
                    std::string &target) {
    return sub(name, help)->add_option(arg, target, arg_help)->required();
  };

  sub("version", "print the library's version text");
  sub("demo", "a short guided session: reset, state, enable, a card cycle, address query");
  sub("ports", "list the serial devices present");
  simple("capture", "capture a card: 'out' into the bin (CP1) or 'back' into the unit (CP0)",
         "WHERE", "out or back", p1)
      ->check(CLI::IsMember({"out", "back"}));
  simple("eject", "eject a card: 'out' (DC1) or to the 'front' (DC0)", "WHERE", "out or front", p1)
      ->check(CLI::IsMember({"out", "front"}));
  simple("enable", "enable the unit (EN and a parameter byte)", "BYTE", "e.g. '1' or 0x31", p1);
  simple("auto-eject-time", "set the automatic eject time (ST and a byte)", "BYTE",
         "e.g. '5' or 0x35", p1);
  simple("termination-pos", "set the card termination position (SP and a byte)", "BYTE",
         "e.g. '0' or 0x30", p1);
  simple("baud", "change the unit's line rate (SB); the host port keeps its rate", "RATE",
         "1200, 2400, 4800, 9600, 19200 or 38400", p1);
  sub("state", "query the six state bytes (AP0)");
  sub("reset", "reset the unit and read its 16 information bytes (RS0)");
  sub("get-address", "ask for the unit's address through the broadcast field 99 (GA0)");
  simple("set-address", "change the unit's address (SA0); -a gives the present one", "NEW",
         "new address 0 to 15", p1);
  CLI::App *init = sub("init", "initialise a unit's address through the broadcast field (DI0)");
  init->add_option("ADDRESS", p1, "address 0 to 15")->required();
  init->add_option("P1", p2, "first parameter byte")->required();
  init->add_option("P2", p3, "second parameter byte")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    app.exit(e);
    return kExitUsage;
  }

  try {
    if (chosen == "version") {
      char v[KV_VERSION_SIZE];
      Kavro_GetSysVerion(nullptr, v);
      if (s.json)
        std::cout << "{\"command\":\"version\",\"result\":0,\"name\":\"KV_OK\",\"version\":\"" << v
                  << "\"}\n";
      else
        std::cout << v << "\n";
      return kExitOk;
    }
    if (chosen == "ports") {
      const auto devices = kavro::tool::ListSerialDevices();
      if (devices.empty()) std::cout << "no serial devices found\n";
      for (const auto &d : devices)
        std::cout << d.path << "  " << d.detail << "\n";
      return kExitOk;
    }

    const uint8_t a = ParseAddress(s.address, "the address (-a)");
    Command cmd;
    size_t data_len = 0;
    if (chosen == "capture") {
      cmd =
          p1 == "out"
              ? Command([a](HANDLE h, uint8_t *, char *t) { return Kavro_CaptureCardOut(h, a, t); })
              : Command(
                    [a](HANDLE h, uint8_t *, char *t) { return Kavro_CaptureCardBack(h, a, t); });
    } else if (chosen == "eject") {
      cmd = p1 == "out"
                ? Command([a](HANDLE h, uint8_t *, char *t) { return Kavro_EjectCardOut(h, a, t); })
                : Command(
                      [a](HANDLE h, uint8_t *, char *t) { return Kavro_EjectCardFront(h, a, t); });
    } else if (chosen == "enable") {
      const uint8_t b = ParseByte(p1, "BYTE");
      cmd = [a, b](HANDLE h, uint8_t *, char *t) { return Kavro_EnableWork(h, a, b, t); };
    } else if (chosen == "auto-eject-time") {
      const uint8_t b = ParseByte(p1, "BYTE");
      cmd = [a, b](HANDLE h, uint8_t *, char *t) { return Kavro_SetAutoEjectTime(h, a, b, t); };
    } else if (chosen == "termination-pos") {
      const uint8_t b = ParseByte(p1, "BYTE");
      cmd = [a, b](HANDLE h, uint8_t *, char *t) {
        return Kavro_SetCardTerminationPos(h, a, b, t);
      };
    } else if (chosen == "baud") {
      const uint32_t r = ParseRate(p1);
      cmd = [a, r](HANDLE h, uint8_t *, char *t) { return Kavro_SetBaud(h, a, r, t); };
    } else if (chosen == "state") {
      cmd = [a](HANDLE h, uint8_t *o, char *t) { return Kavro_QueryState(h, a, o, t); };
      data_len = KV_STATE_SIZE;
    } else if (chosen == "reset") {
      cmd = [a](HANDLE h, uint8_t *o, char *t) { return Kavro_Reset(h, a, o, t); };
      data_len = KV_RESET_INFO_SIZE;
    } else if (chosen == "get-address") {
      cmd = [](HANDLE h, uint8_t *o, char *t) { return Kavro_GetMacAddr(h, o, t); };
      data_len = KV_ADDRESS_SIZE;
    } else if (chosen == "set-address") {
      const uint8_t n = ParseAddress(p1, "NEW");
      cmd = [a, n](HANDLE h, uint8_t *, char *t) { return Kavro_SetMacAddr(h, a, n, t); };
    } else if (chosen == "init") {
      const uint8_t addr = ParseAddress(p1, "ADDRESS");
      const uint8_t b1 = ParseByte(p2, "P1"), b2 = ParseByte(p3, "P2");
      cmd = [addr, b1, b2](HANDLE h, uint8_t *, char *t) {
        return Kavro_MacInit(h, addr, b1, b2, t);
      };
    }
    const uint32_t baud = s.baud.empty() ? 0 : ParseRate(s.baud);

    Session session(s, a, baud, chosen == "demo");
    if (chosen == "demo") return Demo(session, s, a);
    const std::string name = chosen == "capture" || chosen == "eject" ? chosen + " " + p1 : chosen;
    const Outcome o = Run(session, name, cmd, data_len, !s.json && isatty(STDERR_FILENO));
    Report(o, s, session.simulated());
    return ExitFor(o.result);
  } catch (const UsageError &e) {
    std::cerr << "kavro: " << e.message << "\n";
    return kExitUsage;
  } catch (const std::exception &e) {
    std::cerr << "kavro: " << e.what() << "\n";
    return kExitFailure;
  }
}
