#include "port_worker.h"

#include <algorithm>
#include <sstream>

#include "api/results.h"
#include "commands/export_calls.h"
#include "log.h"
#include "model.h"
#include "platform.h"
#include "protocol/hex_text.h"
#include "protocol/trace_lines.h"
#include "result_json.h"

namespace kavrod {
namespace {

using kavro::commands::CommandArgs;
using kavro::commands::CommandId;
using kavro::commands::CommandRecord;

constexpr auto kReopenInterval = std::chrono::seconds(1);
// How often a wait for a card looks at the slot, at most.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(200);

using kavro::protocol::TraceLines;

// The library's own text for a result.
std::string Meaning(int result) {
  const kavro::api::ResultInfo *info = kavro::api::FindResult(result);
  return info ? info->meaning : "result " + std::to_string(result);
}

// How a library result reads as a completion. A unit's code byte means
// what its profile says: for a standard card command, the command's own
// errorCode, or deviceNotReady while the unit is disabled; a code without
// a meaning, and every code of a vendor command, is commandErrorCode alone.
void SetOutcome(Completion &c, int result, const Profile *profile, const CardCommand &card) {
  if (result == KV_OK) {
    c.code = code::kSuccess;
  } else if (kavro::api::IsUnitCode(result)) {
    const uint8_t byte = static_cast<uint8_t>(result);
    const char *word = card.error_codes != nullptr ? CodeWord(profile, byte) : nullptr;
    c.description = "the unit answered negatively with code " + kavro::hex::HexByte(byte) +
                    (word != nullptr ? std::string(" (") + word + ")" : std::string());
    if (word != nullptr && std::string(word) == code_word::kDisabled) {
      c.code = code::kDeviceNotReady;
      return;
    }
    c.code = code::kCommandError;
    if (const char *error = ErrorCodeFor(card, word)) c.payload["errorCode"] = error;
  } else {
    c.code = result == KV_ERR_PARAM ? code::kInvalidData : code::kHardwareError;
    c.description = Meaning(result);
  }
}

// A line command's completion: its outcome and the vendor fields beside it.
Completion LineCompletion(int result, const Profile *profile, const CardCommand &card,
                          std::vector<std::string> trace) {
  Completion c;
  SetOutcome(c, result, profile, card);
  c.payload["result"] = result;
  c.payload["resultName"] = kavro::api::ResultName(result);
  c.payload["trace"] = std::move(trace);
  return c;
}

// A vendor command's completion carries its result in the one JSON form
// the tool prints too: data, text, address and, for the simulated unit's
// profile, the state in words. The trace stays the job's, and resultName
// stays beside name for the clients that read it.
void PutWholeResult(nlohmann::json &payload, const CommandRecord &cmd, int result,
                    const std::vector<uint8_t> &data, const Profile *profile) {
  nlohmann::json trace = std::move(payload["trace"]);
  const bool described = profile != nullptr && profile->name == kSimProfile &&
                         data.size() == KV_STATE_SIZE && cmd.id == CommandId::QueryState;
  kavro::cli::PutResult(payload, cmd, result, data, "",
                        described ? kavro::sim::DescribeState(data.data()) : std::string());
  payload["trace"] = std::move(trace);
}

struct OpenReason {
  const char *word;
  std::string detail;
};

// Why an open of line failed, from the error the library left; the
// system's own text goes with it.
OpenReason ExplainOpen(const std::string &line, int error) {
  const platform::OpenFailure f = platform::ExplainOpen(line, error);
  const std::string tail = " (" + line + ": " + f.system + ")";
  switch (f.fault) {
  case platform::OpenFault::NoSuchDevice: return {reason::kNoSuchDevice, "no such device" + tail};
  case platform::OpenFault::PermissionDenied:
    return {reason::kPermissionDenied, "permission denied: " + f.hint + tail};
  case platform::OpenFault::Busy: return {reason::kBusy, "held by another program" + tail};
  case platform::OpenFault::NotASerialPort:
    return {reason::kNotASerialPort, "not a serial port" + tail};
  case platform::OpenFault::Other: break;
  }
  return {reason::kOpenFailed, "the port cannot be opened" + tail};
}

} // namespace

std::optional<uint8_t> AddressGiven(const kavro::commands::CommandRecord &cmd,
                                    const kavro::commands::CommandArgs &args) {
  for (const kavro::commands::ParamSpec &p : kavro::commands::ParamsOf(cmd.param))
    if (p.kind == kavro::commands::ParamKind::Address)
      return static_cast<uint8_t>(kavro::commands::GetArg(args, p));
  return std::nullopt;
}

PortWorker::PortWorker(UnitRegistry &registry, std::string line, uint32_t rate,
                       std::vector<size_t> units, size_t limit, Metrics &metrics)
    : registry_(registry), line_(std::move(line)), rate_(rate), units_(std::move(units)),
      limit_(limit), metrics_(metrics), next_poll_(units_.size()), probe_(units_.size(), false) {}

PortWorker::~PortWorker() {
  RequestStop();
  Join();
}

Clock::duration PortWorker::InStepFor(Clock::time_point now) const {
  const Clock::rep since = step_since_.load();
  if (since == 0) return Clock::duration::zero();
  return now - Clock::time_point(Clock::duration(since));
}

void PortWorker::Start() {
  thread_ = std::thread([this] { Run(); });
}

void PortWorker::RequestStop(std::string why) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!stopping_) stop_why_ = std::move(why);
  stopping_ = true;
  wake_.notify_all();
}

void PortWorker::Join() {
  const std::lock_guard<std::mutex> lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void PortWorker::SetLimit(size_t limit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

Acceptance PortWorker::Enqueue(Job job, const std::function<void()> &on_accepted) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    on_accepted();
    const std::string why = stop_why_;
    lock.unlock();
    job.done({code::kCanceled, why, nlohmann::json::object()});
    return Acceptance::Accepted;
  }
  if (queue_.size() >= limit_) return Acceptance::TooManyRequests;
  on_accepted();
  queue_.push_back(std::move(job));
  wake_.notify_all();
  return Acceptance::Accepted;
}

size_t PortWorker::Cancel(const CancelScope &scope) {
  std::deque<Job> canceled;
  size_t matched = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!scope.waits_only && scope.Matches(it->unit, it->client, it->request_id)) {
        canceled.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (!scope.Matches(it->job.unit, it->job.client, it->job.request_id)) {
        ++it;
      } else if (it->on_line) {
        it->canceled = true;
        ++matched;
        ++it;
      } else {
        canceled.push_back(std::move(it->job));
        it = waits_.erase(it);
      }
    }
    if (!scope.waits_only && running_ &&
        scope.Matches(running_->unit, running_->client, running_->request_id))
      ++matched;
    // A unit's wait gone: its queued commands may run now.
    wake_.notify_all();
  }
  for (Job &job : canceled)
    job.done({code::kCanceled, "canceled by Common.Cancel", nlohmann::json::object()});
  return matched + canceled.size();
}

bool PortWorker::TryOpen() {
  platform::ClearLastError();
  handle_ = Kavro_CommOpenWithBaud(line_.c_str(), rate_);
  if (tried_open_)
    metrics_.ReopenTried(registry_.Configured(units_.front()).port, handle_ != nullptr);
  tried_open_ = true;
  if (handle_ == nullptr) {
    OpenFailed(platform::LastError());
    return false;
  }
  hung_up_ = false;
  log::Info("port open", {{"line", line_}, {"rate", rate_}});
  std::fill(probe_.begin(), probe_.end(), true);
  return true;
}

void PortWorker::OpenFailed(int error) {
  OpenReason why = ExplainOpen(line_, error);
  // After a hang-up the loss is the news; what the reopen meets goes with it.
  if (hung_up_) {
    registry_.SetDevice(units_, Device::NoDevice, reason::kHangUp,
                        "the port hung up; reopening every second: " + why.detail);
    return;
  }
  registry_.SetDevice(units_, Device::NoDevice, why.word, why.detail);
}

void PortWorker::CloseLine(const std::string &why) {
  if (handle_ != nullptr) {
    Kavro_CommClose(handle_);
    handle_ = nullptr;
    log::Warn("port lost", {{"line", line_}});
  }
  hung_up_ = true;
  registry_.SetDevice(units_, Device::NoDevice, reason::kHangUp, "the port hung up: " + why);
  next_open_ = Clock::now() + kReopenInterval;
}

int PortWorker::RunOnLine(size_t unit, const CommandRecord &cmd, const CommandArgs &args,
                          std::vector<uint8_t> &data, std::string &trace) {
  registry_.MarkBusy(unit);
  char trace_buf[KV_TRACE_SIZE_MAX + 1] = {};
  uint8_t out[KV_RESET_INFO_SIZE] = {};
  Beat(); // each exchange is a step of its own: a job may hold several
  const int result = kavro::commands::CallExport(cmd, handle_, args, out, trace_buf);
  trace = trace_buf;
  if (result == KV_OK) data.assign(out, out + cmd.data_size);

  // What the result says about the unit and its line.
  std::string lost; // why the line is lost, when it is
  LineOutcome outcome;
  const std::string at = " (address " + std::to_string(args.address) + ")";
  if (result == KV_OK || kavro::api::IsUnitCode(result)) {
    outcome.device = Device::Online;
  } else if (result == KV_ERR_BCC) {
    outcome.device = Device::HardwareError;
    outcome.reason = reason::kBadBlockCheck;
    outcome.detail = Meaning(result) + at + ": noise on the line, or a unit at another rate";
  } else if (result == KV_ERR_PROTOCOL) {
    // No valid reply: a silent unit, or a line that went away meanwhile.
    if (platform::LineStillThere(line_)) {
      outcome.device = Device::Offline;
      outcome.reason = reason::kNoReply;
      outcome.detail =
          Meaning(result) + at + ": is it powered, on this line, at this rate and address?";
    } else {
      lost = "the device went away";
    }
  } else if (result != KV_ERR_PARAM) {
    lost = Meaning(result); // reading or writing the port failed
  }
  outcome.commanded = cmd.id != CommandId::QueryState;
  if (result == KV_OK) {
    if (cmd.id == CommandId::QueryState) outcome.state = data;
    if (cmd.id == CommandId::Reset) outcome.reset_info = data;
    // The unit answers at its new address from now on.
    if (const std::optional<uint8_t> given = AddressGiven(cmd, args)) outcome.address = *given;
  }
  registry_.Finished(unit, outcome);
  if (!lost.empty()) CloseLine(lost);
  // The unit hears and answers at its new rate from its reply on.
  if (result == KV_OK && cmd.id == CommandId::SetBaud && args.value != rate_)
    FollowRate(unit, args.value);
  return result;
}

void PortWorker::FollowRate(size_t changed, uint32_t rate) {
  const uint32_t before = rate_;
  rate_ = rate;
  const std::vector<UnitSnapshot> snapshots = registry_.SetRate(units_, rate);
  const UnitConfig &configured = registry_.Configured(changed);
  const nlohmann::json fields = {
      {"unit", configured.name},
      {"line", line_},
      {"from", before},
      {"rate", rate},
      {"configured", configured.rate},
      {"config", registry_.ConfigSource()},
      {"field", "units[" + std::to_string(registry_.Position(changed)) + "].rate"}};
  if (rate == configured.rate)
    log::Info("port rate changed back to the configured one", fields);
  else
    log::Warn("port rate changed; the configuration still says the old one: set the field there "
              "before the next start",
              fields);
  for (const UnitSnapshot &s : snapshots)
    registry_.Notify(s);
  // Reopened before the next command; a failed open marks the units
  // noDevice and the worker retries every second at the new rate.
  if (handle_ != nullptr) {
    Kavro_CommClose(handle_);
    handle_ = nullptr;
  }
  if (!TryOpen()) next_open_ = Clock::now() + kReopenInterval;
}

void PortWorker::Execute(Job &job) {
  if (job.deadline && Clock::now() >= *job.deadline) {
    job.done({code::kTimeOut, "the timeout passed before the command reached the line",
              nlohmann::json::object()});
    return;
  }
  if (handle_ == nullptr) {
    job.done({code::kDeviceNotReady, "the unit's port is not open", nlohmann::json::object()});
    return;
  }
  const CardCommand &card = job.card;
  const Profile *profile = registry_.ProfileOf(job.unit);
  std::vector<std::string> lines;
  // Runs one command of the job on the line; its trace joins the job's.
  const auto run = [&](const CommandRecord &cmd, const CommandArgs &args,
                       std::vector<uint8_t> &out) {
    std::string trace;
    const int r = RunOnLine(job.unit, cmd, args, out, trace);
    const std::vector<std::string> more = TraceLines(trace.c_str());
    lines.insert(lines.end(), more.begin(), more.end());
    return r;
  };
  CommandArgs same_unit;
  same_unit.address = job.args.address;
  std::vector<uint8_t> data;
  int result = KV_OK;
  // Where the card is now, asked of a unit whose state is decoded (a
  // polled state may be old):
  // already where the command takes it, the unit would only repeat what it
  // did, so the command goes no further. A line that fails the question
  // fails the command; a unit that refuses it still gets the command.
  if (card.occupied_when != nullptr && profile != nullptr) {
    std::vector<uint8_t> state;
    result = run(kavro::commands::Command(CommandId::QueryState), same_unit, state);
    const std::string media = Decode(profile, state).media;
    if (result == KV_OK && media == card.occupied_when) {
      Completion c = ErrorCompletion(
          code::kCommandError,
          "the card is already where the command takes it (the unit's state reads " + media + ")");
      if (const char *error = ErrorCodeFor(card, code_word::kOccupied))
        c.payload["errorCode"] = error;
      c.payload["trace"] = lines;
      job.done(std::move(c));
      return;
    }
  }
  if (result == KV_OK || kavro::api::IsUnitCode(result)) result = run(*job.cmd, job.args, data);
  if (result == KV_OK && card.then != nullptr) {
    std::vector<uint8_t> moved;
    const int then = run(*card.then, same_unit, moved);
    // No card to move after the reset: the reset is all there was to do.
    const char *word =
        kavro::api::IsUnitCode(then) ? CodeWord(profile, static_cast<uint8_t>(then)) : nullptr;
    if (word == nullptr || std::string(word) != code_word::kNoMedia) result = then;
  }
  // A card command that reached the unit may have moved the card: the
  // state is read before the completion, so that a status asked after it
  // says where the card is now.
  if (card.error_codes != nullptr && profile != nullptr &&
      (result == KV_OK || kavro::api::IsUnitCode(result)))
    ReadState(job.unit);
  Completion c = LineCompletion(result, profile, card, std::move(lines));
  if (job.full_result) PutWholeResult(c.payload, *job.cmd, result, data, profile);
  job.done(std::move(c));
}

int PortWorker::ReadState(size_t unit) {
  CommandArgs args;
  args.address = registry_.Address(unit);
  std::vector<uint8_t> data;
  std::string trace;
  return RunOnLine(unit, kavro::commands::Command(CommandId::QueryState), args, data, trace);
}

void PortWorker::Poll(size_t index) {
  const size_t unit = units_[index];
  const int result = ReadState(unit);
  if (result != KV_OK && !kavro::api::IsUnitCode(result)) {
    const UnitSnapshot s = registry_.Snapshot(unit);
    metrics_.PollFailed(s.name, s.reason.empty() ? kavro::api::ResultName(result) : s.reason);
  }
  log::Debug("poll", {{"unit", registry_.Configured(unit).name},
                      {"result", kavro::api::ResultName(result)}});
}

bool PortWorker::Woken() const { return stopping_ || Runnable().has_value(); }

std::optional<size_t> PortWorker::Runnable() const {
  for (size_t i = 0; i < queue_.size(); ++i) {
    const bool waiting = std::any_of(waits_.begin(), waits_.end(),
                                     [&](const Wait &w) { return w.job.unit == queue_[i].unit; });
    if (!waiting) return i;
  }
  return std::nullopt;
}

Clock::time_point PortWorker::NextWaitTime() const {
  Clock::time_point when = Clock::time_point::max();
  for (const Wait &w : waits_) {
    when = std::min(when, w.next_check);
    if (w.job.deadline) when = std::min(when, *w.job.deadline);
  }
  return when;
}

void PortWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Beat();
    if (handle_ == nullptr) {
      Reopening(lock);
    } else if (NextWaitTime() <= Clock::now()) {
      Waiting(lock);
    } else if (const std::optional<size_t> next = Runnable()) {
      RunningJob(lock, *next);
    } else {
      Idle(lock);
    }
  }
  Beat();
  Stopping(lock);
  Rest();
}

void PortWorker::FailWaits(const char *code, const std::string &why,
                           std::unique_lock<std::mutex> &lock) {
  std::deque<Job> failed;
  for (Wait &w : waits_)
    failed.push_back(std::move(w.job));
  waits_.clear();
  lock.unlock();
  for (Job &job : failed)
    job.done({code, why, nlohmann::json::object()});
  lock.lock();
}

void PortWorker::Waiting(std::unique_lock<std::mutex> &lock) {
  const Clock::time_point now = Clock::now();
  auto w = std::find_if(waits_.begin(), waits_.end(), [now](const Wait &x) {
    return x.next_check <= now || (x.job.deadline && *x.job.deadline <= now);
  });
  if (w == waits_.end()) return;
  std::optional<Completion> outcome;
  if (w->job.deadline && *w->job.deadline <= now) {
    outcome =
        Completion{code::kTimeOut, "no card came before the timeout", nlohmann::json::object()};
  } else {
    w->on_line = true;
    lock.unlock();
    outcome = CheckWait(*w);
    lock.lock();
    w->on_line = false;
    if (!outcome && w->canceled)
      outcome = Completion{code::kCanceled, "canceled by Common.Cancel", nlohmann::json::object()};
  }
  if (!outcome) {
    const uint32_t poll_ms = registry_.Configured(w->job.unit).poll_ms;
    const auto interval =
        poll_ms == 0
            ? kWaitCheckInterval
            : std::min<Clock::duration>(kWaitCheckInterval, std::chrono::milliseconds(poll_ms));
    w->next_check = Clock::now() + interval;
    return;
  }
  Job job = std::move(w->job);
  waits_.erase(w);
  lock.unlock();
  job.done(std::move(*outcome));
  lock.lock();
}

std::optional<Completion> PortWorker::CheckWait(Wait &wait) {
  Job &job = wait.job;
  const auto send = [&job](const char *name) {
    if (job.events) job.events(name, nlohmann::json::object());
  };
  const auto finished = [&wait](int result) {
    return LineCompletion(result, nullptr, CardCommand{}, TraceLines(wait.trace.c_str()));
  };
  const auto announce = [&] {
    if (!wait.announced) send(event::kInsertCard);
    wait.announced = true;
  };
  CommandArgs args;
  args.address = registry_.Address(job.unit);
  std::vector<uint8_t> data;
  // With a decoding profile the state says where the card is; without
  // one the take-in itself is the probe.
  if (registry_.Snapshot(job.unit).decoded.media != "unknown") {
    wait.result = RunOnLine(job.unit, kavro::commands::Command(CommandId::QueryState), args, data,
                            wait.trace);
    if (wait.result != KV_OK) return finished(wait.result);
    const std::string media = registry_.Snapshot(job.unit).decoded.media;
    if (media == "present") {
      Completion c = finished(KV_OK);
      c.payload.update(job.extra);
      return c;
    }
    announce();
    if (media != "entering") return std::nullopt;
  }
  wait.result =
      RunOnLine(job.unit, kavro::commands::Command(CommandId::CaptureBack), args, data, wait.trace);
  // A negative answer to the take-in reads as the profile's code word
  // says; without a profile every one of them means no card yet.
  const Profile *profile = registry_.ProfileOf(job.unit);
  const char *word = kavro::api::IsUnitCode(wait.result)
                         ? CodeWord(profile, static_cast<uint8_t>(wait.result))
                         : nullptr;
  const bool disabled = word != nullptr && std::string(word) == code_word::kDisabled;
  const bool no_card =
      kavro::api::IsUnitCode(wait.result) &&
      (profile == nullptr || (word != nullptr && std::string(word) == code_word::kNoMedia));
  if (no_card) {
    announce();
    return std::nullopt;
  }
  if (disabled) {
    Completion c = finished(wait.result);
    c.code = code::kDeviceNotReady;
    c.description = "the unit is disabled: enable it (Kavro.EnableWork) to take a card";
    return c;
  }
  if (wait.result != KV_OK) return finished(wait.result);
  // The card is inside now: a status asked after the completion says so.
  if (registry_.ProfileOf(job.unit) != nullptr) ReadState(job.unit);
  announce();
  send(event::kMediaInserted);
  Completion c = finished(KV_OK);
  c.payload.update(job.extra);
  return c;
}

void PortWorker::Reopening(std::unique_lock<std::mutex> &lock) {
  if (Clock::now() >= next_open_) {
    lock.unlock();
    const bool open = TryOpen();
    lock.lock();
    next_open_ = Clock::now() + kReopenInterval;
    if (open) {
      for (size_t i = 0; i < units_.size(); ++i)
        next_poll_[i] =
            Clock::now() + std::chrono::milliseconds(registry_.Configured(units_[i]).poll_ms);
      return;
    }
  }
  // Nothing waits for a closed port: its commands fail at once.
  if (!waits_.empty()) {
    FailWaits(code::kDeviceNotReady, "the unit's port is not open; reopening every second", lock);
    return;
  }
  if (!queue_.empty()) {
    std::deque<Job> failed;
    failed.swap(queue_);
    lock.unlock();
    for (Job &job : failed)
      job.done({code::kDeviceNotReady, "the unit's port is not open; reopening every second",
                nlohmann::json::object()});
    lock.lock();
    return;
  }
  Rest();
  wake_.wait_until(lock, next_open_, [this] { return Woken(); });
}

void PortWorker::Idle(std::unique_lock<std::mutex> &lock) {
  // Probe after an open, then poll at each unit's interval.
  const Clock::time_point now = Clock::now();
  std::optional<size_t> due;
  Clock::time_point when = Clock::time_point::max();
  for (size_t i = 0; i < units_.size(); ++i) {
    if (probe_[i]) {
      due = i;
      when = now;
      break;
    }
    if (registry_.Configured(units_[i]).poll_ms != 0 && next_poll_[i] < when) {
      when = next_poll_[i];
      due = i;
    }
  }
  const Clock::time_point wait_time = NextWaitTime();
  if (!due || when > now) {
    when = std::min(due ? when : Clock::time_point::max(), wait_time);
    Rest();
    if (when == Clock::time_point::max())
      wake_.wait(lock, [this] { return Woken(); });
    else
      wake_.wait_until(lock, when, [this] { return Woken(); });
    return;
  }
  probe_[*due] = false;
  next_poll_[*due] = now + std::chrono::milliseconds(registry_.Configured(units_[*due]).poll_ms);
  lock.unlock();
  Poll(*due);
  lock.lock();
}

void PortWorker::RunningJob(std::unique_lock<std::mutex> &lock, size_t index) {
  Job job = std::move(queue_[index]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
  if (job.kind == JobKind::TakeCard) {
    // Checked at once, then at the unit's poll; the line stays free between.
    Wait wait;
    wait.job = std::move(job);
    wait.next_check = Clock::now();
    waits_.push_back(std::move(wait));
    return;
  }
  running_ = Running{job.unit, job.client, job.request_id};
  lock.unlock();
  const bool reset = job.cmd->id == CommandId::Reset;
  const size_t unit = job.unit;
  Execute(job);
  lock.lock();
  running_.reset();
  // What a reset found is read at once, not at the next poll.
  if (reset)
    for (size_t i = 0; i < units_.size(); ++i)
      if (units_[i] == unit) probe_[i] = true;
}

void PortWorker::Stopping(std::unique_lock<std::mutex> &lock) {
  // Whatever was on the line has finished; nothing else goes out.
  std::deque<Job> canceled;
  canceled.swap(queue_);
  for (Wait &w : waits_)
    canceled.push_back(std::move(w.job));
  waits_.clear();
  const std::string why = stop_why_;
  lock.unlock();
  for (Job &job : canceled)
    job.done({code::kCanceled, why, nlohmann::json::object()});
  if (handle_ != nullptr) {
    Kavro_CommClose(handle_);
    handle_ = nullptr;
  }
}

} // namespace kavrod
