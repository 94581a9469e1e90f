/*
 * Holds the live state of a set of units and turns changes in it into log lines, status
 * notifications and unsolicited events. Finished takes in a command's outcome and SetDevice a
 * status for several units at once; both change the units under mutex_, copy out snapshots, and
 * call the listeners only after the lock is released. That order lets a listener ask for a
 * snapshot without deadlock. Units are addressed by index, which must be in range, and the names
 * and line groups are read without the lock because nothing changes them after construction.
 */
#include "unit_registry.h"

#include "log.h"

namespace kavrod {
namespace {

// A unit's status as a log line: a warning with its reason while it is not
// online.
void LogStatus(const UnitSnapshot &s) {
  if (s.device == Device::Online) {
    log::Info("unit status",
              {{"unit", s.name}, {"device", DeviceWord(s.device)}, {"port", s.port}});
    return;
  }
  log::Warn("unit status", {{"unit", s.name},
                            {"device", DeviceWord(s.device)},
                            {"port", s.port},
                            {"reason", s.reason},
                            {"detail", s.detail}});
}

using nlohmann::json;

// Where MediaDetectedEvent says a card is, by its decoded media; empty:
// no card to report.
std::string DetectedPosition(const std::string &media) {
  if (media == "entering") return "exit";
  if (media == "present" || media == "latched") return "transport";
  if (media == "jammed") return "jammed";
  return "";
}

// The unsolicited events that new state bytes of an online unit show,
// from its snapshots before and after them.
std::vector<std::pair<std::string, json>>
StateEvents(const UnitSnapshot &before, const UnitSnapshot &after, bool commanded, bool detect) {
  std::vector<std::pair<std::string, json>> events;
  // Either count may be empty. Two empty counts compare equal, so a taken card is still reported
  // below when the count is not known.
  const std::optional<int> &was = before.decoded.bin_count;
  const std::optional<int> &is = after.decoded.bin_count;
  // The first count read is where the bin starts, not a change.
  if (was && is && *was != *is) {
    // With capacity 100 and threshold 80, a count going from 79 to 80 turns "ok" into "high" and
    // gives both events. From 80 to 81 only the count is sent, and from 81 to 0 the level "ok"
    // goes out in the changed event without a threshold event.
    const std::string level = BinReplenishment(after);
    json status = {{"count", *is}};
    if (level != BinReplenishment(before)) status["replenishmentStatus"] = level;
    events.emplace_back(event::kStorageChanged, json{{kBinId, {{"card", {{"status", status}}}}}});
    if (status.contains("replenishmentStatus") && level != "ok")
      events.emplace_back(
          event::kStorageThreshold,
          json{{kBinId, {{"card", {{"status", {{"replenishmentStatus", level}}}}}}}});
  }
  // A card at the slot is gone with no command and no capture: taken.
  if (!detect && !commanded && before.decoded.media == "entering" &&
      after.decoded.media == "notPresent" && was == is)
    events.emplace_back(event::kMediaRemoved, json::object());
  // Here the card's place is reported even when it equals the one before, since the caller asks
  // where a card is now, not what moved.
  if (detect)
    if (const std::string position = DetectedPosition(after.decoded.media); !position.empty())
      events.emplace_back(event::kMediaDetected, json{{"position", position}});
  return events;
}

} // namespace

UnitRegistry::UnitRegistry(const Config &config, const std::vector<std::string> &lines,
                           const std::vector<size_t> &positions) {
  for (size_t i = 0; i < config.units.size(); ++i) {
    Unit u;
    // Without a given position or path, a unit falls back to its own index and its configured
    // port.
    u.position = i < positions.size() ? positions[i] : i;
    u.config = config.units[i];
    u.rate = u.config.rate;
    u.line = i < lines.size() ? lines[i] : u.config.port;
    const auto p = config.profiles.find(u.config.profile);
    // An unknown profile name leaves the profile empty; snapshots then decode with none and report
    // decodes_media as false.
    if (p != config.profiles.end()) u.profile = p->second;
    u.address = u.config.address;
    units_.push_back(std::move(u));
  }
  for (const auto &group : config.UnitsByPort()) {
    std::vector<size_t> members;
    for (const UnitConfig *c : group) {
      // The group's pointers must point into config.units itself, as their distance from its start
      // is the unit's index.
      const auto index = static_cast<size_t>(c - config.units.data());
      // The size before the push below is this group's index. Groups of units {0, 2} and {1} give
      // units 0 and 2 line_index 0, and unit 1 line_index 1.
      units_[index].line_index = lines_.size();
      members.push_back(index);
    }
    lines_.push_back(std::move(members));
  }
}

std::optional<size_t> UnitRegistry::Find(const std::string &name) const {
  for (size_t i = 0; i < units_.size(); ++i)
    if (units_[i].config.name == name) return i;
  return std::nullopt;
}

std::vector<std::string> UnitRegistry::Names() const {
  std::vector<std::string> names;
  for (const Unit &u : units_)
    names.push_back(u.config.name);
  return names;
}

std::vector<std::string> UnitRegistry::LineMates(size_t unit) const {
  std::vector<std::string> names;
  for (size_t other : lines_[units_[unit].line_index])
    if (other != unit) names.push_back(units_[other].config.name);
  return names;
}

// The caller must hold mutex_, which is not recursive. The state is decoded anew for each
// snapshot, so the decoded fields always match the bytes beside them.
UnitSnapshot UnitRegistry::SnapshotLocked(const Unit &u) const {
  UnitSnapshot s;
  s.name = u.config.name;
  s.port = u.config.port;
  s.line = u.line;
  s.rate = u.rate;
  s.address = u.address;
  s.profile = u.config.profile;
  s.simulated = u.config.port == kBuiltinSimPort;
  s.device = u.device;
  s.reason = u.reason;
  s.detail = u.detail;
  s.busy = u.busy;
  s.state = u.state;
  s.reset_info = u.reset_info;
  s.decoded = Decode(u.profile ? &*u.profile : nullptr, u.state);
  s.decodes_media = u.profile && !u.profile->media.empty();
  s.bin_capacity = u.config.bin_capacity;
  s.bin_threshold = u.config.bin_threshold;
  return s;
}

size_t UnitRegistry::Position(size_t unit) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return units_[unit].position;
}

void UnitRegistry::SetPosition(size_t unit, size_t position) {
  const std::lock_guard<std::mutex> lock(mutex_);
  units_[unit].position = position;
}

UnitSnapshot UnitRegistry::Snapshot(size_t unit) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return SnapshotLocked(units_[unit]);
}

std::vector<UnitSnapshot> UnitRegistry::Snapshots() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UnitSnapshot> out;
  for (const Unit &u : units_)
    out.push_back(SnapshotLocked(u));
  return out;
}

uint8_t UnitRegistry::Address(size_t unit) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return units_[unit].address;
}

uint32_t UnitRegistry::Rate(size_t unit) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return units_[unit].rate;
}

// Looks only at the other units of the same line, since an address need only differ there. Empty
// when none has it; the last match wins if several do.
std::string UnitRegistry::AddressOwner(size_t unit, uint8_t address) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string owner;
  for (size_t other : lines_[units_[unit].line_index])
    if (other != unit && units_[other].address == address) owner = units_[other].config.name;
  return owner;
}

// Appends without the lock, and Notify walks the list without it too, so listeners must be in
// place before other threads report changes.
void UnitRegistry::OnStatusChanged(StatusListener listener) {
  listeners_.push_back(std::move(listener));
}

void UnitRegistry::OnUnsolicited(EventListener listener) {
  event_listeners_.push_back(std::move(listener));
}

// Call without mutex_ held: listeners run here on the calling thread.
void UnitRegistry::Notify(const UnitSnapshot &s) const {
  for (const auto &listener : listeners_)
    listener(s);
  Unsolicited(s.name, "Common.StatusChangedEvent", StatusFields(s));
}

void UnitRegistry::Unsolicited(const std::string &unit, const std::string &name,
                               const nlohmann::json &payload) const {
  for (const auto &listener : event_listeners_)
    listener(unit, name, payload);
}

void UnitRegistry::MarkBusy(size_t unit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  units_[unit].busy = true;
}

void UnitRegistry::Finished(size_t unit, const LineOutcome &outcome) {
  std::optional<UnitSnapshot> changed;
  std::vector<std::pair<std::string, json>> events;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Unit &u = units_[unit];
    // Taken before any field changes, so that the events below can compare old and new.
    const UnitSnapshot before = SnapshotLocked(u);
    u.busy = false;
    bool differs = false;
    if (outcome.device &&
        (u.device != *outcome.device || u.reason != outcome.reason || u.detail != outcome.detail)) {
      u.device = *outcome.device;
      u.reason = outcome.reason;
      u.detail = outcome.detail;
      differs = true;
    }
    if (outcome.state && u.state != *outcome.state) {
      u.state = *outcome.state;
      differs = true;
    }
    // The reset bytes and the address are stored without setting differs: a change in them alone
    // notifies nobody.
    if (outcome.reset_info) u.reset_info = *outcome.reset_info;
    if (outcome.address) u.address = *outcome.address;
    if (differs) changed = SnapshotLocked(u);
    // Stays set across outcomes that carry no state, until a state is read while online, so a card
    // moved by an earlier command is not taken for one removed by hand.
    if (outcome.commanded) u.commanded = true;
    // While the unit is not online a card may come or go unseen, so the next state read online
    // must report where one is.
    if (u.device != Device::Online) {
      u.detect = true;
    } else if (outcome.state) {
      // Without an earlier online state there is nothing to compare. Passing the same snapshot
      // twice then rules out count and removal events and leaves only the detected card.
      if (before.device == Device::Online && !before.state.empty())
        events = StateEvents(before, SnapshotLocked(u), u.commanded, u.detect);
      else if (u.detect)
        events = StateEvents(SnapshotLocked(u), SnapshotLocked(u), false, true);
      u.commanded = false;
      // Cleared before the reset check below, so an outcome with both a state and reset bytes
      // still leaves detect set for the next state.
      u.detect = false;
    }
    // A reset may find a card: the next state read tells.
    if (outcome.reset_info) u.detect = true;
  }
  if (changed) {
    // A change of state bytes in an outcome without a device status reaches the listeners but not
    // the log.
    if (outcome.device) LogStatus(*changed);
    Notify(*changed);
  }
  for (const auto &[name, payload] : events)
    Unsolicited(units_[unit].config.name, name, payload);
}

void UnitRegistry::SetDevice(const std::vector<size_t> &units, Device d, const std::string &reason,
                             const std::string &detail) {
  std::vector<std::pair<UnitSnapshot, bool>> changed;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (size_t unit : units) {
      Unit &u = units_[unit];
      // Set even when the status is the same as before, ahead of the comparison that may skip the
      // unit.
      if (d != Device::Online) u.detect = true;
      if (u.device != d || u.reason != reason || u.detail != detail) {
        // A new detail text alone is logged but not sent to listeners; a new device status or
        // reason is both.
        const bool news = u.device != d || u.reason != reason;
        u.device = d;
        u.reason = reason;
        u.detail = detail;
        changed.emplace_back(SnapshotLocked(u), news);
      }
    }
  }
  for (const auto &[s, news] : changed) {
    LogStatus(s);
    if (news) Notify(s);
  }
}

// Changes all the rates under one lock, so no reader sees the line's units at mixed rates. It
// notifies nobody itself; the snapshots go back to the caller.
std::vector<UnitSnapshot> UnitRegistry::SetRate(const std::vector<size_t> &units, uint32_t rate) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UnitSnapshot> snapshots;
  for (size_t unit : units) {
    units_[unit].rate = rate;
    snapshots.push_back(SnapshotLocked(units_[unit]));
  }
  return snapshots;
}

} // namespace kavrod
