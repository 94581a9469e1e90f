/*
 * Runs card units over serial lines: units sharing a port form one line with its own registry of
 * unit state and its own worker. Submit looks a command up in the message table and either answers
 * it at once, from a snapshot or with a refusal, or queues it as a job on the line's worker; both
 * ways end in the same wrapped completion. The mutex guards the list of lines, the unit order and
 * the current configuration, and callers copy shared pointers out before slower work. A reload
 * keeps lines whose units are unchanged, stops the others, then builds replacements. Start, Stop
 * and Reconfigure coordinate through the started and stopped flags.
 */
#include "service.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>

#include "commands/catalogue.h"
#include "log.h"
#include "message_table.h"
#include "metrics.h"
#include "port_worker.h"
#include "protocol/hex_text.h"
#include "unit_registry.h"

namespace kavrod {
namespace {

using kavro::commands::CommandId;
using nlohmann::json;

constexpr char kUnknownLabel[] = "unknown";

} // namespace

// Counting starts at 1 and the counter is atomic, so callers on different threads get different
// numbers.
uint64_t NewClient() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// word. The return after it covers a value outside the enumeration.
const char *DeviceWord(Device d) {
  switch (d) {
  case Device::Starting: return "starting";
  case Device::Online: return "online";
  case Device::Offline: return "offline";
  case Device::NoDevice: return "noDevice";
  case Device::HardwareError: return "hardwareError";
  }
  return "offline";
}

// The payload starts as an empty object; callers that have an errorCode add it to the result
// before sending it on.
Completion ErrorCompletion(const char *code, std::string description) {
  return {code, std::move(description), json::object()};
}

std::string Hex(const std::vector<uint8_t> &bytes) { return kavro::hex::Format(bytes, ""); }

json UnitFields(const UnitSnapshot &s) {
  return {{"name", s.name},          {"port", s.port},       {"line", s.line},
          {"rate", s.rate},          {"address", s.address}, {"profile", s.profile},
          {"simulated", s.simulated}};
}

// Reason, detail and state are present but null when empty, while binCount is absent when the
// state bytes give none.
json StatusFields(const UnitSnapshot &s) {
  json kavro = UnitFields(s);
  kavro["reason"] = s.reason.empty() ? json(nullptr) : json(s.reason);
  kavro["detail"] = s.detail.empty() ? json(nullptr) : json(s.detail);
  kavro["state"] = s.state.empty() ? json(nullptr) : json(Hex(s.state));
  if (s.decoded.bin_count) kavro["binCount"] = *s.decoded.bin_count;
  // Busy shows only on an online unit: one that is busy but offline is reported as "offline", not
  // "deviceBusy".
  const bool online = s.device == Device::Online;
  const char *device = s.busy && online ? "deviceBusy" : DeviceWord(s.device);
  // Where the card is can be known only from a unit that answers.
  return {{"common", {{"device", device}}},
          {"cardReader", {{"media", online ? s.decoded.media : "unknown"}}},
          {"kavro", kavro}};
}

// Gives an empty string when the count is unknown. Full is tested before high, and a capacity or
// threshold of 0 switches its test off. With capacity 20 and threshold 15, a count of 14 is "ok",
// 15 is "high" and 20 is "full".
std::string BinReplenishment(const UnitSnapshot &s) {
  if (!s.decoded.bin_count) return "";
  const auto count = static_cast<uint32_t>(*s.decoded.bin_count);
  if (s.bin_capacity != 0 && count >= s.bin_capacity) return "full";
  if (s.bin_threshold != 0 && count >= s.bin_threshold) return "high";
  return "ok";
}

json StorageFields(const UnitSnapshot &s) {
  json status = json::object();
  // A count the state bytes do not give is left out, never guessed.
  if (s.decoded.bin_count) {
    status["count"] = *s.decoded.bin_count;
    status["replenishmentStatus"] = BinReplenishment(s);
  }
  // countKnown lets a client tell an unknown count from a count of zero. The detail names the
  // nearest cause: a missing profile is tested first, since without one even a state that was read
  // gives no count.
  json kavro = {{"countKnown", s.decoded.bin_count.has_value()}};
  if (!s.decoded.bin_count)
    kavro["detail"] = s.profile == kNoProfile
                          ? "the unit has no decoding profile: its state bytes give no bin count"
                      : s.state.empty() ? "the unit's state has not been read yet"
                                        : "the unit's state bytes hold no bin count";
  json unit = {{"id", kBinId},
               {"capacity", s.bin_capacity},
               {"status", s.device == Device::Online ? "ok" : "inoperative"},
               {"card",
                {{"capabilities", {{"type", "retain"}, {"hardwareSensors", false}}},
                 {"configuration", {{"threshold", s.bin_threshold}}},
                 {"status", status}}},
               {"kavro", kavro}};
  // The unit is keyed by the same id it carries inside, so a client can look it up by name.
  return {{kBinId, unit}};
}

// Null when the command has no table, no word is asked for or the table lacks the word. The
// comparison goes through std::string because comparing two char pointers would compare addresses,
// not text.
const char *ErrorCodeFor(const CardCommand &card, const char *word) {
  if (card.error_codes == nullptr || word == nullptr) return nullptr;
  for (const ErrorCodeWord &e : *card.error_codes)
    if (std::string(e.code_word) == word) return e.error_code;
  return nullptr;
}

// Refuses only on a known count at or above a nonzero capacity; an unknown count lets the command
// through. The count can be dereferenced below because "full" is never returned without one.
std::optional<Completion> RefuseIfBinFull(const UnitSnapshot &s, const char *error_code) {
  if (BinReplenishment(s) != "full") return std::nullopt;
  Completion c = ErrorCompletion(
      code::kCommandError, "the capture bin is full: " + std::to_string(*s.decoded.bin_count) +
                               " of " + std::to_string(s.bin_capacity) + " cards");
  c.payload["errorCode"] = error_code;
  return c;
}

// Uses the plain device word, so a busy unit still reads "online" here, unlike in StatusFields.
json HealthFields(const UnitSnapshot &s) {
  return {{"name", s.name},
          {"device", DeviceWord(s.device)},
          {"port", s.port},
          {"simulated", s.simulated},
          {"reason", s.reason.empty() ? json(nullptr) : json(s.reason)},
          {"detail", s.detail.empty() ? json(nullptr) : json(s.detail)}};
}

// One serial line: its units as configured, what is known of them, and
// the worker that owns the port. The worker goes first.
struct Service::Line {
  // An index into this vector is the unit's number throughout the line: profiles, the registry and
  // the jobs use the same one.
  std::vector<UnitConfig> units;
  std::vector<std::optional<Profile>> profiles; // each unit's, as configured
  std::unique_ptr<UnitRegistry> registry;
  std::unique_ptr<PortWorker> worker;
};

namespace {

// Two absent profiles are equal; an absent and a present one are not.
bool SameProfile(const std::optional<Profile> &a, const std::optional<Profile> &b) {
  if (!a || !b) return a.has_value() == b.has_value();
  // A field added to Profile must be added to this tuple too, or a reload that changes nothing
  // else would keep the line running with the old profile.
  const auto fields = [](const Profile &p) {
    return std::tie(p.name, p.media_byte, p.media, p.bin_count_byte, p.codes);
  };
  return fields(*a) == fields(*b);
}

// Returns a copy, so a line can hold on to its profile after the configuration it came from is
// gone.
std::optional<Profile> ProfileNamed(const Config &config, const std::string &name) {
  const auto p = config.profiles.find(name);
  if (p == config.profiles.end()) return std::nullopt;
  return p->second;
}

} // namespace

// Lines are built from the service's own copy of the configuration, not from the argument, so the
// caller's object need not outlive the constructor.
Service::Service(const Config &config, const std::vector<std::string> &lines, Metrics &metrics)
    : metrics_(metrics), table_(std::make_unique<const MessageTable>(UnitServiceMessages())),
      config_(std::make_shared<const Config>(config)) {
  for (const auto &group : config_->UnitsByPort())
    lines_.push_back(MakeLine(*config_, group, lines));
  Order(*config_);
}

Service::~Service() { Stop(); }

// Builds a line without starting its worker. The group must be nonempty and its pointers must
// point into config.units, as those from config.UnitsByPort() do.
std::shared_ptr<Service::Line> Service::MakeLine(const Config &config,
                                                 const std::vector<const UnitConfig *> &group,
                                                 const std::vector<std::string> &lines) const {
  auto line = std::make_shared<Line>();
  // The registry gets the whole configuration with just its own units in it, so its indexes run
  // from 0 within the line.
  Config own = config;
  own.units.clear();
  std::vector<std::string> paths;
  std::vector<size_t> positions;
  for (const UnitConfig *u : group) {
    // Pointer subtraction gives the unit's place in the full configuration. If the second and
    // third of three units share a port, their positions are 1 and 2 while their indexes in the
    // line are 0 and 1.
    const auto position = static_cast<size_t>(u - config.units.data());
    own.units.push_back(*u);
    // A path given for this position takes the place of the configured port; a list that is too
    // short falls back to the port.
    paths.push_back(position < lines.size() ? lines[position] : u->port);
    positions.push_back(position);
    line->units.push_back(*u);
    line->profiles.push_back(ProfileNamed(config, u->profile));
  }
  line->registry = std::make_unique<UnitRegistry>(own, paths, positions);
  line->registry->SetConfigSource(config_source_);
  // Listeners registered earlier are handed on here, as a line built by a reload did not exist
  // when they were added.
  for (const auto &listener : status_listeners_)
    line->registry->OnStatusChanged(listener);
  for (const auto &listener : event_listeners_)
    line->registry->OnUnsolicited(listener);
  std::vector<size_t> members(group.size());
  for (size_t i = 0; i < members.size(); ++i)
    members[i] = i;
  // The first unit's path and rate stand for the whole line.
  line->worker = std::make_unique<PortWorker>(*line->registry, paths.front(), group.front()->rate,
                                              members, config.queue_limit, metrics_);
  return line;
}

// Rebuilds the unit list in configuration order and tells each registry the new positions, which
// can shift even for a kept line. A configured unit whose line is not in lines_ is skipped, as
// happens midway through a reload. Once the service is shared between threads, the caller holds
// the mutex.
void Service::Order(const Config &config) {
  order_.clear();
  for (size_t position = 0; position < config.units.size(); ++position)
    for (const auto &line : lines_)
      for (size_t i = 0; i < line->units.size(); ++i)
        if (line->units[i].name == config.units[position].name) {
          order_.push_back({line, i});
          line->registry->SetPosition(i, position);
        }
}

// The result shares ownership of the line, so it stays usable after the lock is released even if a
// reload retires the line meanwhile.
std::optional<Service::Where> Service::Find(const std::string &name) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Where &w : order_)
    if (w.line->units[w.unit].name == name) return w;
  return std::nullopt;
}

void Service::Start() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Recorded so that a later Reconfigure knows to start the lines it builds.
  started_ = true;
  if (stopped_) return;
  for (auto &line : lines_)
    line->worker->Start();
}

// The lines are copied under the lock and joined outside it, so other calls are not held up while
// workers finish. Lines a reload is still retiring are included, since they are no longer in
// lines_.
void Service::Stop() {
  std::vector<std::shared_ptr<Line>> lines;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    lines = lines_;
    lines.insert(lines.end(), retiring_.begin(), retiring_.end());
  }
  // Every worker is asked to stop before the first join, so they wind down side by side and the
  // wait is nearer the slowest one than the sum.
  for (auto &line : lines)
    line->worker->RequestStop();
  for (auto &line : lines)
    line->worker->Join();
}

std::vector<std::string> Service::StuckLines(std::chrono::steady_clock::duration limit) const {
  std::vector<std::string> stuck;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> lock(mutex_);
  // A line is named by its first unit's path, and a step lasting exactly the limit does not count
  // yet. Lines being retired are not looked at.
  for (const auto &line : lines_)
    if (line->worker->InStepFor(now) > limit) stuck.push_back(line->registry->Path(0));
  return stuck;
}

// A line matches only as a whole: same number of units, in the same order, with equal settings and
// profiles. Adding a third unit to a port with two therefore matches nothing, and all of that
// port's units move to a new line. The caller holds the mutex.
std::shared_ptr<Service::Line>
Service::Matching(const Config &next, const std::vector<const UnitConfig *> &group) const {
  for (const auto &line : lines_) {
    if (line->units.size() != group.size()) continue;
    bool same = true;
    for (size_t i = 0; same && i < group.size(); ++i)
      same = line->units[i] == *group[i] &&
             SameProfile(line->profiles[i], ProfileNamed(next, group[i]->profile));
    if (same) return line;
  }
  return nullptr;
}

// Previews a reload without changing anything, by the same matching Reconfigure uses. A unit with
// untouched settings is still "changed" when a mate on its port changed. Removed units come in the
// current order, the others in the order of next.
Service::UnitChanges Service::Compare(const Config &next) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  UnitChanges changes;
  std::set<std::string> kept, before, after;
  for (const auto &group : next.UnitsByPort())
    if (Matching(next, group))
      for (const UnitConfig *u : group)
        kept.insert(u->name);
  for (const Where &w : order_)
    before.insert(w.line->units[w.unit].name);
  for (const UnitConfig &u : next.units) {
    after.insert(u.name);
    if (kept.count(u.name))
      changes.kept.push_back(u.name);
    else if (before.count(u.name))
      changes.changed.push_back(u.name);
    else
      changes.added.push_back(u.name);
  }
  for (const Where &w : order_)
    if (!after.count(w.line->units[w.unit].name))
      changes.removed.push_back(w.line->units[w.unit].name);
  return changes;
}

// Works in three steps: swap in the kept lines under the lock, stop the retired workers without
// it, then build the new lines and add them under the lock again. Units of a line being replaced
// are not found in between, so commands for them complete as unsupported.
void Service::Reconfigure(const Config &next, const std::vector<std::string> &lines,
                          const std::string &why) {
  std::vector<std::shared_ptr<Line>> retired;
  std::vector<std::vector<const UnitConfig *>> fresh;
  // The groups in fresh point into this object, so it must live until MakeLine has run, which is
  // long after the first lock is released.
  const auto config = std::make_shared<const Config>(next);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    std::vector<std::shared_ptr<Line>> keep;
    for (const auto &group : config->UnitsByPort()) {
      if (auto line = Matching(*config, group))
        keep.push_back(std::move(line));
      else
        fresh.push_back(group);
    }
    for (const auto &line : lines_)
      if (std::find(keep.begin(), keep.end(), line) == keep.end()) retired.push_back(line);
    config_ = config;
    lines_ = std::move(keep);
    // The queue limit is not part of the match, so kept workers are given the new one here.
    for (const auto &line : lines_)
      line->worker->SetLimit(config->queue_limit);
    Order(*config);
    // Lets a Stop that arrives during the unlocked part reach these workers as well.
    retiring_ = retired;
  }
  for (const auto &line : retired)
    line->worker->RequestStop(why);
  // The old workers must have ended before the new ones start, because a replacement often uses
  // the same port, for instance when just the rate changed.
  for (const auto &line : retired)
    line->worker->Join();
  std::vector<std::shared_ptr<Line>> made;
  for (const auto &group : fresh)
    made.push_back(MakeLine(*config, group, lines));
  const std::lock_guard<std::mutex> lock(mutex_);
  retiring_.clear();
  // If Stop ran in the meantime, it did not see the new lines, so they are dropped unstarted.
  if (stopped_) return;
  lines_.insert(lines_.end(), made.begin(), made.end());
  Order(*config);
  // Before Start has been called the new lines are only listed, and Start will start them with the
  // rest.
  if (started_)
    for (const auto &line : made)
      line->worker->Start();
}

// The value is kept as well as passed on, so that lines built later get it from MakeLine.
void Service::SetConfigSource(std::string source) {
  const std::lock_guard<std::mutex> lock(mutex_);
  config_source_ = std::move(source);
  for (const auto &line : lines_)
    line->registry->SetConfigSource(config_source_);
}

bool Service::HasUnit(const std::string &unit) const { return Find(unit).has_value(); }

std::vector<std::string> Service::UnitNames() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const Where &w : order_)
    names.push_back(w.line->units[w.unit].name);
  return names;
}

std::vector<std::string> Service::MessageNames() const {
  std::vector<std::string> names;
  for (const MessageRecord &m : table_->messages())
    names.push_back(m.name);
  return names;
}

// Reaches the current lines and is stored for those a reload builds. It is moved only after the
// loop has handed out its copies.
void Service::OnStatusChanged(std::function<void(const UnitSnapshot &)> listener) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &line : lines_)
    line->registry->OnStatusChanged(listener);
  status_listeners_.push_back(std::move(listener));
}

void Service::OnUnsolicited(EventListener listener) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &line : lines_)
    line->registry->OnUnsolicited(listener);
  event_listeners_.push_back(std::move(listener));
}

// This list is read without the mutex whenever a command finishes, so listeners must be in place
// before commands are submitted.
void Service::OnCommandFinished(CommandListener listener) {
  command_listeners_.push_back(std::move(listener));
}

// Copies the order first, so the registries are read without holding the service's mutex. The
// copies keep their lines alive meanwhile.
std::vector<UnitSnapshot> Service::Snapshots() const {
  std::vector<Where> order;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    order = order_;
  }
  std::vector<UnitSnapshot> out;
  for (const Where &w : order)
    out.push_back(w.line->registry->Snapshot(w.unit));
  return out;
}

std::optional<UnitSnapshot> Service::Snapshot(const std::string &unit) const {
  const std::optional<Where> w = Find(unit);
  if (!w) return std::nullopt;
  return w->line->registry->Snapshot(w->unit);
}

// Covers all of this client's commands on the unit, as no ids are given. A unit that a reload has
// removed needs nothing here.
void Service::Abandon(const std::string &unit_name, uint64_t client) {
  const std::optional<Where> w = Find(unit_name);
  if (!w) return;
  CancelScope scope{w->unit, client, std::nullopt, true};
  w->line->worker->Cancel(scope);
}

// On the paths that complete here, on_accepted runs before the completion, so a client sees the
// acknowledgement first. Queued jobs pass on_accepted to the worker and return its verdict.
Acceptance Service::Submit(const std::string &unit_name, Command command,
                           const std::function<void()> &on_accepted, CompletionHandler done,
                           EventHandler events) {
  // Both the measured duration and the deadline count from here, so time spent waiting in the
  // queue is included.
  const Clock::time_point accepted = Clock::now();
  const std::optional<Where> where = Find(unit_name);
  std::shared_ptr<const Config> config;
  {
    // The shared pointer keeps this configuration alive for the answer below even if a reload
    // replaces it.
    const std::lock_guard<std::mutex> lock(mutex_);
    config = config_;
  }
  const MessageRecord *message = table_->Find(command.name);
  // Every completion passes here: counted, timed and logged once. Names
  // the service does not know are counted under one label, so that clients
  // cannot grow the metrics without bound.
  CompletionHandler finish = [this, metric_unit = where ? unit_name : std::string(kUnknownLabel),
                              metric_name = message ? command.name : std::string(kUnknownLabel),
                              name = command.name, id = command.request_id, accepted,
                              done = std::move(done)](Completion c) {
    const double seconds = std::chrono::duration<double>(Clock::now() - accepted).count();
    metrics_.RecordCommand(metric_unit, metric_name, c.code, seconds);
    if (log::Enabled(log::Level::Debug))
      log::Debug("command", {{"unit", metric_unit},
                             {"name", metric_name},
                             {"requestId", id},
                             {"completionCode", c.code},
                             {"ms", seconds * 1000}});
    // Listeners get the command's name as sent, even where the metrics use the shared label. They
    // run before done, which takes the completion away by move.
    for (const auto &listener : command_listeners_)
      listener(metric_unit, name, id, c);
    done(std::move(c));
  };
  // Moves finish out, so every use must return at once; finishing a second time would call an
  // emptied handler.
  const auto complete_now = [&](Completion c) {
    on_accepted();
    finish(std::move(c));
    return Acceptance::Accepted;
  };

  // The unknown unit is ruled out first, because everything after the checks dereferences where.
  if (!where) return complete_now(ErrorCompletion(code::kUnsupported, "no unit " + unit_name));
  if (message == nullptr)
    return complete_now(
        ErrorCompletion(code::kUnsupported, "no command " + command.name + " on this unit"));
  // The payload is checked before a handler reads it; a returned completion is the refusal, an
  // empty result means carry on.
  if (message->check)
    if (auto error = message->check(command.payload)) return complete_now(std::move(*error));
  // Answered from the registry's last snapshot without queueing, so it does not wait for commands
  // already on the line.
  if (const auto *answer = std::get_if<ImmediateAnswer>(&message->handler)) {
    const UnitSnapshot s = where->line->registry->Snapshot(where->unit);
    return complete_now((*answer)({s, *config, *table_}, command.payload));
  }

  UnitRegistry &registry = *where->line->registry;
  PortWorker &worker = *where->line->worker;
  if (std::holds_alternative<CancelOperation>(message->handler)) {
    // Limited to the sender's own commands on this unit. Without requestIds the ids stay unset and
    // all of them match; with [3, 3, 7] the set holds 3 and 7.
    CancelScope scope{where->unit, command.client, std::nullopt, false};
    if (command.payload.contains("requestIds"))
      scope.ids = command.payload["requestIds"].get<std::set<int64_t>>();
    // Acknowledged first: the canceled commands complete before the Cancel.
    on_accepted();
    if (worker.Cancel(scope) != 0) {
      finish({code::kSuccess, "", json::object()});
    } else {
      Completion c = ErrorCompletion(code::kCommandError,
                                     "no queued or waiting command of this client matches");
      c.payload["errorCode"] = "noMatchingRequestIDs";
      finish(std::move(c));
    }
    return Acceptance::Accepted;
  }

  Job job;
  job.unit = where->unit;
  job.client = command.client;
  job.request_id = command.request_id;
  job.events = std::move(events);
  // A timeout of 0 leaves the deadline unset; 5000 sets it five seconds after acceptance.
  if (command.timeout_ms != 0)
    job.deadline = accepted + std::chrono::milliseconds(command.timeout_ms);
  // Carries its parameters in extra and leaves cmd unset, so the capture, address and rate checks
  // below do not concern it.
  if (const auto *take = std::get_if<TakeCardOperation>(&message->handler)) {
    job.kind = JobKind::TakeCard;
    job.extra = (*take)(command.payload);
    job.done = std::move(finish);
    return worker.Enqueue(std::move(job), on_accepted);
  }

  // The last kind of handler left. A new alternative in the variant needs its own branch above, or
  // std::get throws here.
  const LineCommand line =
      std::get<LineOperation>(message->handler)(command.payload, registry.Address(where->unit));
  // A card for a full bin stays where it is; the vendor messages, which
  // have no errorCode words, reach the line as they are.
  const auto captures = [](const kavro::commands::CommandRecord *c) {
    return c != nullptr && c->id == CommandId::CaptureOut;
  };
  // Checks a capture sent directly and one that follows as the card command's second step, before
  // anything is queued.
  if (const char *full_code = ErrorCodeFor(line.card, code_word::kBinFull);
      full_code != nullptr && (captures(line.command) || captures(line.card.then)))
    if (auto full = RefuseIfBinFull(registry.Snapshot(where->unit), full_code))
      return complete_now(std::move(*full));
  job.cmd = line.command;
  job.args = line.args;
  job.full_result = line.full_result;
  job.card = line.card;
  // A new address must not be another unit's on the same line.
  if (const std::optional<uint8_t> given = AddressGiven(*job.cmd, job.args)) {
    const uint8_t target = *given;
    const std::string owner = registry.AddressOwner(where->unit, target);
    if (!owner.empty())
      return complete_now(ErrorCompletion(code::kInvalidData, "address " + std::to_string(target) +
                                                                  " belongs to unit " + owner));
  }
  // A rate change reaches only the unit addressed: the other units of a
  // shared line would stay at the line's rate, which the port then could
  // not serve with the changed one.
  if (job.cmd->id == CommandId::SetBaud) {
    const std::vector<std::string> mates = registry.LineMates(where->unit);
    const uint32_t line_rate = registry.Rate(where->unit);
    std::string others;
    for (const std::string &name : mates)
      others += (others.empty() ? "" : ", ") + name;
    // Setting the rate the line already has is let through, and so is any rate for a unit alone on
    // its line.
    if (!mates.empty() && job.args.value != line_rate)
      return complete_now(ErrorCompletion(
          code::kInvalidData,
          "this unit shares its line with " + others + " at " + std::to_string(line_rate) +
              " baud, and a rate change reaches only this unit: the service keeps a shared "
              "line at one rate"));
  }
  // Moved only now, because the refusals above still needed finish; from here the worker completes
  // the command through the job.
  job.done = std::move(finish);
  return worker.Enqueue(std::move(job), on_accepted);
}

} // namespace kavrod
