// The service core: the units on their ports, one worker per port, and the
// messages a unit service takes. Transport-neutral: the WebSocket server
// and any other front end hand it parsed commands and get one completion
// per accepted command through a callback.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "profiles.h"

namespace kavro::commands {
struct CommandRecord;
}

namespace kavrod {

class Metrics;
class MessageTable;
class PortWorker;
class UnitRegistry;

// Starting: not known yet, from the service's start until the unit's port
// has been tried and, when it opened, the unit first answered.
enum class Device { Starting, Online, Offline, NoDevice, HardwareError };
const char *DeviceWord(Device d);

// Why a unit is not online, as Common.Status and /healthz report it.
namespace reason {
inline constexpr char kOpening[] = "opening";           // not opened or not answered yet
inline constexpr char kNoSuchDevice[] = "noSuchDevice"; // the path is not there
inline constexpr char kPermissionDenied[] = "permissionDenied";
inline constexpr char kBusy[] = "busy";                     // another program holds the port
inline constexpr char kNotASerialPort[] = "notASerialPort"; // a file, a directory
inline constexpr char kOpenFailed[] = "openFailed";         // any other reason of the system's
inline constexpr char kHangUp[] = "hangUp";                 // the open port failed or went away
inline constexpr char kNoReply[] = "noReply";
inline constexpr char kBadBlockCheck[] = "badBlockCheck";
} // namespace reason

// What is known about a unit at one moment.
struct UnitSnapshot {
  std::string name;
  std::string port; // as configured ("@sim" for a built-in simulated unit)
  std::string line; // the path opened
  uint32_t rate = 0;
  uint8_t address = 0;
  std::string profile;
  bool simulated = false; // a built-in simulated unit: no hardware behind it
  Device device = Device::Starting;
  std::string reason; // why it is not online (reason::), empty while online
  std::string detail; // the same for people
  bool busy = false;  // a command of this unit is on the line
  std::vector<uint8_t> state;
  std::vector<uint8_t> reset_info; // from the last successful reset
  DecodedState decoded;
  bool decodes_media = false; // its profile reads the card's place from the state
  uint32_t bin_capacity = 0;  // as configured; 0: not known
  uint32_t bin_threshold = 0; // as configured; 0: none
};

// A command as it comes in, from any transport.
struct Command {
  std::string name; // "Common.Status", "Kavro.QueryState", ...
  int64_t request_id = 0;
  uint32_t timeout_ms = 0; // 0: none
  nlohmann::json payload = nlohmann::json::object();
  // The client that sent it (NewClient()); Common.Cancel reaches only the
  // commands of its own client.
  uint64_t client = 0;
};

// A tag for one client's commands, never given out twice.
uint64_t NewClient();

// The outcome of an accepted command: a completion code, a description
// when not "success", and the message's payload fields.
struct Completion {
  std::string code;
  std::string description;
  nlohmann::json payload = nlohmann::json::object();
};

using CompletionHandler = std::function<void(Completion)>;
// An execution event of a command (name, payload), for the command's client
// only; never called after the command's completion handler.
using EventHandler = std::function<void(const std::string &name, const nlohmann::json &payload)>;

// A standard card command's own errorCode for a code word of the profile.
struct ErrorCodeWord {
  const char *code_word;  // code_word::
  const char *error_code; // the command's errorCode
};

// How a standard card command runs and reads on the line; empty for a
// vendor command, whose unit codes go out as the unit gave them.
struct CardCommand {
  // The errorCode words the command has; nullptr: none (a vendor command).
  const std::vector<ErrorCodeWord> *error_codes = nullptr;
  // Runs once the command succeeded, on the same unit (a reset that then
  // moves the card). Its "no card" is no error: there was nothing to move.
  const kavro::commands::CommandRecord *then = nullptr;
  // The card is already where the command takes it while the unit's
  // decoded media reads so: the state is asked first, and the command
  // completes "occupied" without going out.
  const char *occupied_when = nullptr;
};

// The errorCode a standard card command gives a code word, or nullptr
// (a vendor command, or a word the command has none for).
const char *ErrorCodeFor(const CardCommand &card, const char *word);

// A completion with an error code and its description.
Completion ErrorCompletion(const char *code, std::string description);

enum class Acceptance { Accepted, TooManyRequests };

// Completion codes.
namespace code {
inline constexpr char kSuccess[] = "success";
inline constexpr char kCommandError[] = "commandErrorCode";
inline constexpr char kDeviceNotReady[] = "deviceNotReady";
inline constexpr char kHardwareError[] = "hardwareError";
inline constexpr char kTimeOut[] = "timeOut";
inline constexpr char kUnsupported[] = "unsupportedCommand";
inline constexpr char kInvalidData[] = "invalidData";
inline constexpr char kUnsupportedData[] = "unsupportedData";
inline constexpr char kCanceled[] = "canceled";
} // namespace code

// Execution events.
namespace event {
inline constexpr char kInsertCard[] = "CardReader.InsertCardEvent";
inline constexpr char kMediaInserted[] = "CardReader.MediaInsertedEvent";
inline constexpr char kMediaRemoved[] = "CardReader.MediaRemovedEvent";
inline constexpr char kMediaDetected[] = "CardReader.MediaDetectedEvent";
inline constexpr char kStorageChanged[] = "Storage.StorageChangedEvent";
inline constexpr char kStorageThreshold[] = "Storage.StorageThresholdEvent";
} // namespace event

class Service {
public:
  // lines: the path to open for each unit of config.units (the configured
  // port, or where a built-in simulated unit listens).
  Service(const Config &config, const std::vector<std::string> &lines, Metrics &metrics);
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Names the configuration in the log (a path, or "the embedded
  // configuration"). Before Start.
  void SetConfigSource(std::string source);
  // Starts the port workers.
  void Start();
  // Lets the command on each line finish, completes every waiting command
  // with "canceled", closes the ports. Commands submitted afterwards are
  // canceled at once.
  void Stop();

  // The lines whose worker has been in one step for longer than limit:
  // stuck, since no step lasts that long while the worker works.
  std::vector<std::string> StuckLines(std::chrono::steady_clock::duration limit) const;

  bool HasUnit(const std::string &unit) const;
  std::vector<std::string> UnitNames() const;

  // Takes a command for a unit. When the command is accepted, on_accepted
  // runs before Submit returns and before the completion handler can run;
  // done then runs exactly once, on some thread. TooManyRequests: neither
  // runs. An unknown unit completes with unsupportedCommand. events, when
  // given, gets the command's execution events, all before done.
  Acceptance Submit(const std::string &unit, Command command,
                    const std::function<void()> &on_accepted, CompletionHandler done,
                    EventHandler events = {});

  // A client went away: its commands waiting for a card on the unit end
  // "canceled" (nobody would hear of the card, and the unit's other
  // commands wait behind them); its queued commands still run.
  void Abandon(const std::string &unit, uint64_t client);

  std::vector<UnitSnapshot> Snapshots() const;
  std::optional<UnitSnapshot> Snapshot(const std::string &unit) const;

  // Adds a listener called on a worker thread whenever a unit's device
  // status or state bytes change. Add them all before Start.
  void OnStatusChanged(std::function<void(const UnitSnapshot &)> listener);
  // Adds a listener called, on the thread that saw it, with every
  // unsolicited event of a unit (Common.StatusChangedEvent among them):
  // the unit's name, the event's name and its payload. Add them all before
  // Start.
  using EventListener = std::function<void(const std::string &unit, const std::string &name,
                                           const nlohmann::json &payload)>;
  void OnUnsolicited(EventListener listener);
  // Adds a listener called with every completion, from any client, just
  // before the client's own handler. Add them all before Start.
  using CommandListener = std::function<void(const std::string &unit, const std::string &name,
                                             int64_t request_id, const Completion &completion)>;
  void OnCommandFinished(CommandListener listener);

  // Message names a unit service takes, in the order Common.Capabilities lists them.
  std::vector<std::string> MessageNames() const;
  // The unit service's messages and events, with their versions.
  const MessageTable &Messages() const { return *table_; }

  // What a new configuration changes about the units, by name: those
  // whose line stays as it is, those it adds, those it drops, and those it
  // keeps by name but on a line that changed (any field of any unit of
  // the line, or the definition of a profile one uses).
  struct UnitChanges {
    std::vector<std::string> kept, added, removed, changed;
  };
  UnitChanges Compare(const Config &next) const;
  // Serves next from now on. A line that stays keeps its worker, its
  // queue and its clients' commands; every other line of the old
  // configuration stops after the command on it finishes, its waiting
  // commands "canceled" with why; then the new lines start (so that a
  // changed line's port is free again). lines: the path to open for each
  // unit of next.units that is not kept. Blocks for the old lines' last
  // commands: not on the network thread.
  void Reconfigure(const Config &next, const std::vector<std::string> &lines,
                   const std::string &why);

private:
  struct Line;
  // A unit: its line and its index in the line's registry.
  struct Where {
    std::shared_ptr<Line> line;
    size_t unit = 0;
  };
  std::optional<Where> Find(const std::string &name) const;
  std::shared_ptr<Line> MakeLine(const Config &config, const std::vector<const UnitConfig *> &group,
                                 const std::vector<std::string> &lines) const;
  // The line that serves this group of next as it is, or nullptr; under mutex_.
  std::shared_ptr<Line> Matching(const Config &next,
                                 const std::vector<const UnitConfig *> &group) const;
  // order_ and the units' positions for config; under mutex_.
  void Order(const Config &config);

  Metrics &metrics_;
  const std::unique_ptr<const MessageTable> table_;
  std::vector<CommandListener> command_listeners_;
  std::vector<std::function<void(const UnitSnapshot &)>> status_listeners_;
  std::vector<EventListener> event_listeners_;
  std::string config_source_;

  // The configuration in force and its lines. Guarded by mutex_; a line
  // lives on while a command submitted to it holds it.
  mutable std::mutex mutex_;
  std::shared_ptr<const Config> config_;
  std::vector<std::shared_ptr<Line>> lines_;
  std::vector<Where> order_;                    // every unit, in the configuration's order
  std::vector<std::shared_ptr<Line>> retiring_; // stopping for a reload
  bool started_ = false;
  bool stopped_ = false;
};

// The unit's own fields under "kavro" in Common.Status and
// Common.Capabilities: name, port, line, rate, address, profile, simulated.
nlohmann::json UnitFields(const UnitSnapshot &s);

// The status part of Common.Status and Common.StatusChangedEvent:
// {"common": {"device": ...}, "cardReader": {"media": ...}, "kavro": {...}}.
nlohmann::json StatusFields(const UnitSnapshot &s);

// The capture bin's storage unit, the one place a card is retained.
inline constexpr char kBinId[] = "unit1";

// The bin's replenishmentStatus from its count, capacity and threshold:
// "full" at the capacity, "high" from the threshold on, else "ok"; empty
// while the count is not known.
std::string BinReplenishment(const UnitSnapshot &s);

// The storage map of Storage.GetStorage: {"unit1": {...}}.
nlohmann::json StorageFields(const UnitSnapshot &s);

// A command that would put a card into a bin known to be full completes
// with commandErrorCode and this errorCode ("full" for CardReader.Move,
// "retainBinFull" for CardReader.Reset) without reaching the unit. Empty
// when the bin has room or its count or capacity is not known.
std::optional<Completion> RefuseIfBinFull(const UnitSnapshot &s, const char *error_code);

// A unit's entry in /healthz.
nlohmann::json HealthFields(const UnitSnapshot &s);

std::string Hex(const std::vector<uint8_t> &bytes);

} // namespace kavrod
