// The units the service serves and what is known about each: shared by the
// service, which reads them, and the port workers, which change them. One
// mutex guards every unit's changing fields; the status listeners hear of
// each change. Units are named by their index in the configuration.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "service.h"

namespace kavrod {

// What a command's result says about its unit: its device status, when the
// result tells, and what a successful command changed.
struct LineOutcome {
  std::optional<Device> device;
  std::string reason; // with device: why it is not online, empty while online
  std::string detail;
  std::optional<std::vector<uint8_t>> state;      // a state query's bytes
  std::optional<std::vector<uint8_t>> reset_info; // a successful reset's information
  std::optional<uint8_t> address;                 // the address the unit answers at from now on
  bool commanded = false; // a command other than a state query reached the unit
};

class UnitRegistry {
public:
  using StatusListener = std::function<void(const UnitSnapshot &)>;
  // An unsolicited event of a unit: its name and payload.
  using EventListener = std::function<void(const std::string &unit, const std::string &name,
                                           const nlohmann::json &payload)>;

  // lines: the path to open for each unit of config.units; positions: each
  // unit's place in the whole configuration, for the log (default: its
  // index here).
  UnitRegistry(const Config &config, const std::vector<std::string> &lines,
               const std::vector<size_t> &positions = {});

  size_t size() const { return units_.size(); }
  std::optional<size_t> Find(const std::string &name) const;
  std::vector<std::string> Names() const;
  // What does not change while the service runs.
  const UnitConfig &Configured(size_t unit) const { return units_[unit].config; }
  const std::string &Path(size_t unit) const { return units_[unit].line; }
  // The unit's decoding profile, or nullptr.
  const Profile *ProfileOf(size_t unit) const {
    return units_[unit].profile ? &*units_[unit].profile : nullptr;
  }
  // The units grouped by their serial line, in the configuration's order of
  // the ports; and the names of the other units on a unit's line.
  const std::vector<std::vector<size_t>> &Lines() const { return lines_; }
  size_t LineOf(size_t unit) const { return units_[unit].line_index; }
  std::vector<std::string> LineMates(size_t unit) const;

  // The unit's place in the configuration, "units[N]"'s N; a reload may move it.
  size_t Position(size_t unit) const;
  void SetPosition(size_t unit, size_t position);

  UnitSnapshot Snapshot(size_t unit) const;
  std::vector<UnitSnapshot> Snapshots() const;
  uint8_t Address(size_t unit) const;
  uint32_t Rate(size_t unit) const;
  // The name of another unit on this unit's line that has this address, or
  // empty.
  std::string AddressOwner(size_t unit, uint8_t address) const;

  // Names the configuration in the log (a path, or "the embedded
  // configuration"). Before the workers start.
  void SetConfigSource(std::string source) { config_source_ = std::move(source); }
  const std::string &ConfigSource() const { return config_source_; }

  // Add them all before the workers start.
  void OnStatusChanged(StatusListener listener);
  void OnUnsolicited(EventListener listener);
  // Tells the status listeners, then sends the unit's
  // Common.StatusChangedEvent.
  void Notify(const UnitSnapshot &s) const;
  // The one way out for a unit's unsolicited events, whatever their name:
  // every event listener hears each once.
  void Unsolicited(const std::string &unit, const std::string &name,
                   const nlohmann::json &payload) const;

  // A command of this unit is on the line.
  void MarkBusy(size_t unit);
  // The command finished with this outcome: the unit is idle again; a
  // change of its device status or state bytes is reported (and logged,
  // when the outcome tells the device status). New state bytes of an online
  // unit send the storage and media events their decoding shows.
  void Finished(size_t unit, const LineOutcome &outcome);
  // Sets the units' device status and its reason; logs each unit whose
  // status, reason or detail changed, and reports those whose status or
  // reason did (a new detail alone sends no event).
  void SetDevice(const std::vector<size_t> &units, Device d, const std::string &reason,
                 const std::string &detail);
  // The units' line now runs at this rate. Returns their snapshots, for the
  // caller to report once it has said why.
  std::vector<UnitSnapshot> SetRate(const std::vector<size_t> &units, uint32_t rate);

private:
  struct Unit {
    UnitConfig config;
    std::string line;               // the path opened
    std::optional<Profile> profile; // empty: no decoding
    size_t line_index = 0;
    // Guarded by mutex_ from here on.
    size_t position = 0;
    uint8_t address = 0;
    uint32_t rate = 0; // the line's rate now, which a rate change moves
    Device device = Device::Starting;
    // Why the unit is not online: a short stable word and a text for
    // people; both empty while it is online.
    std::string reason = reason::kOpening;
    std::string detail = "the port has not been opened, or the unit has not answered, yet";
    bool busy = false;
    std::vector<uint8_t> state;
    std::vector<uint8_t> reset_info;
    // Since the state was last read: a command reached the unit (a card
    // that left may have been moved by it); the unit was not online or was
    // reset (a card found is news).
    bool commanded = false;
    bool detect = true;
  };
  UnitSnapshot SnapshotLocked(const Unit &u) const;

  std::vector<Unit> units_;
  std::vector<std::vector<size_t>> lines_;
  std::string config_source_;
  mutable std::mutex mutex_;
  std::vector<StatusListener> listeners_;
  std::vector<EventListener> event_listeners_;
};

} // namespace kavrod
