// What every kavro subcommand that talks to a unit shares: the settings of
// the command line, the open port (or the built-in simulated unit), running
// one catalogued command, and reporting its outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Kavro_DLL.h"
#include "command_line.h"
#include "commands/catalogue.h"
#include "platform.h"

namespace kavro::tool {

constexpr int kExitOk = 0;
constexpr int kExitNegative = 1;
constexpr int kExitFailure = 2;
constexpr int kExitUsage = cli::kExitUsage;

struct UsageError {
  std::string message;
};

// The port (or the built-in simulated unit) could not be opened.
struct OpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Session;
// A command that got no result from the unit: the session's line (the
// connection to a service, the service's port) failed under it. name is a
// stable word; lost: the line itself went away and wants Reopen.
struct LineError : std::runtime_error {
  LineError(const std::string &name_, const std::string &message, bool lost_)
      : std::runtime_error(message), name(name_), lost(lost_) {}
  std::string name;
  bool lost;
};

struct Settings {
  std::string port;
  bool port_given = false;
  std::string baud;
  std::string address = "0";
  bool address_given = false;
  bool trace = false;
  bool json = false;
  std::vector<std::string> sim_faults;
  // In `kavro shell`: the session open for the whole shell, which every
  // command of a line uses instead of opening its own.
  std::shared_ptr<Session> shell_session;
  std::string service; // --service: a running kavrod's URL
  bool service_given = false;
  std::string token_file; // --token-file
};

// The unit address 0 to 15 (-a, set-address, init); UsageError otherwise.
uint8_t ParseAddress(const std::string &text, const char *what);
// One of the six line rates; UsageError otherwise.
uint32_t ParseRate(const std::string &text);
// A byte in the product's byte grammar; UsageError otherwise.
uint8_t ParseByte(const std::string &text, const char *what);

struct Outcome {
  const commands::CommandRecord *command = nullptr;
  int result = 0;
  std::vector<uint8_t> data; // handed back on success
  std::string trace;
  std::chrono::system_clock::time_point started; // when the command began
  std::chrono::steady_clock::duration took{};    // until its result was back
};

// One unit to talk to, for the length of a command line or a shell session.
class Session {
public:
  virtual ~Session() = default;
  // Runs one catalogued command; indicator: show the elapsed time on
  // stderr while waiting.
  virtual Outcome Run(const commands::CommandRecord &cmd, const commands::CommandArgs &args,
                      bool indicator) = 0;
  // Whether the unit is a simulated one whose state reads in words.
  virtual bool simulated() const = 0;
  // What was opened, as the messages name it.
  virtual const std::string &path() const = 0;
  // Whether the line went away under the open session (unplugged, its
  // simulator ended or was replaced).
  virtual bool LineGone() const = 0;
  // Opens the line again; false (the reason in OpenFailureText) when it
  // does not open, and the session then stays closed.
  virtual bool Reopen() = 0;
};

// A port opened through the library's exports, or the built-in simulated unit.
class PortSession : public Session {
public:
  // Opens the port, or starts the built-in simulated unit when none is given.
  // baud 0: the 9600 open. demo: the simulated unit starts disabled and
  // answers at the pace of a real line.
  PortSession(const Settings &s, uint8_t address, uint32_t baud, bool demo);
  ~PortSession() override;
  PortSession(const PortSession &) = delete;
  PortSession &operator=(const PortSession &) = delete;
  Outcome Run(const commands::CommandRecord &cmd, const commands::CommandArgs &args,
              bool indicator) override;
  HANDLE port() const { return port_; }
  bool simulated() const override { return sim_ != nullptr; }
  // The path opened: the port given, or the built-in unit's pseudo-terminal.
  const std::string &path() const override { return path_; }
  // The path names nothing now, or another device than the one opened.
  bool LineGone() const override;
  // Closes the port and opens its path again at the same rate.
  bool Reopen() override;

private:
  BuiltInUnitPtr sim_;
  HANDLE port_ = nullptr;
  std::string path_;
  uint32_t baud_ = 0;
  std::string identity_; // what the path named at the last open
};

// The session the settings name: a port, or the built-in simulated unit.
std::unique_ptr<Session> OpenSession(const Settings &s, uint8_t address, uint32_t baud, bool demo);

// The shell's session when there is one, else the one the settings name,
// opened for this command.
std::shared_ptr<Session> UseSession(const Settings &s, uint8_t address, uint32_t baud, bool demo);

// Prints the outcome as text (with the trace when asked for or on failure)
// or as one JSON object; with JSON a failure is also told as text on
// stderr.
void Report(const Outcome &o, const Settings &s, bool simulated);

// A failure with no command result, on stderr as "kavro: message" and with
// --json also as a JSON object on stdout; name is a stable word ("usage",
// "open").
void ReportFailure(const Settings &s, const std::string &name, const std::string &message);

// The exit status for a result: 0, 1 for a unit's refusal, 2 otherwise.
int ExitFor(int result);

// Runs work with an elapsed-time line on stderr while it waits, when
// enabled (a session's indicator).
void WithWaitIndicator(bool enabled, const std::function<void()> &work);

} // namespace kavro::tool
