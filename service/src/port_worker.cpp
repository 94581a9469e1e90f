#include "port_worker.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>

#include "api/results.h"
#include "log.h"
#include "protocol/hex_text.h"
#include "protocol/trace_lines.h"

namespace kavrod {
namespace {

using kavro::commands::CommandArgs;
using kavro::commands::CommandId;
using kavro::commands::CommandRecord;
using kavro::commands::ParamShape;

constexpr auto kReopenInterval = std::chrono::seconds(1);

using kavro::protocol::TraceLines;

// The library's own text for a result.
std::string Meaning(int result) {
  const kavro::api::ResultInfo *info = kavro::api::FindResult(result);
  return info ? info->meaning : "result " + std::to_string(result);
}

// How a library result reads as a completion.
void SetOutcome(Completion &c, int result) {
  if (result == KV_OK) {
    c.code = code::kSuccess;
  } else if (kavro::api::IsUnitCode(result)) {
    c.code = code::kCommandError;
    c.description = "the unit answered negatively with code " +
                    kavro::hex::HexByte(static_cast<uint8_t>(result));
  } else {
    c.code = result == KV_ERR_PARAM ? code::kInvalidData : code::kHardwareError;
    c.description = Meaning(result);
  }
}

bool LineStillThere(const std::string &line) { return access(line.c_str(), F_OK) == 0; }

// The group that may open a device, for the permission hint.
std::string GroupOf(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  group g{};
  group *found = nullptr;
  char buf[1024];
  if (getgrgid_r(st.st_gid, &g, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  return found->gr_name;
}

struct OpenReason {
  const char *word;
  std::string detail;
};

// Why an open of line failed, from the errno the library left; the
// system's own text goes with it.
OpenReason ExplainOpen(const std::string &line, int error) {
  const std::string system =
      error != 0 ? std::error_code(error, std::generic_category()).message() : "no reason given";
  const std::string tail = " (" + line + ": " + system + ")";
  switch (error) {
  case ENOENT:
  case ENODEV:
  case ENXIO: return {reason::kNoSuchDevice, "no such device" + tail};
  case EACCES:
  case EPERM: {
    const std::string group = GroupOf(line);
    return {reason::kPermissionDenied,
            "permission denied: is the service's user in the device's group" +
                (group.empty() ? std::string() : " " + group) + "?" + tail};
  }
  case EBUSY:
  case EWOULDBLOCK: return {reason::kBusy, "held by another program" + tail};
  case ENOTTY:
  case EISDIR: return {reason::kNotASerialPort, "not a serial port" + tail};
  default: return {reason::kOpenFailed, "the port cannot be opened" + tail};
  }
}

} // namespace

PortWorker::PortWorker(UnitRegistry &registry, std::string line, uint32_t rate,
                       std::vector<size_t> units, size_t limit)
    : registry_(registry), line_(std::move(line)), rate_(rate), units_(std::move(units)),
      limit_(limit), next_poll_(units_.size()), probe_(units_.size(), false) {}

PortWorker::~PortWorker() {
  RequestStop();
  Join();
}

void PortWorker::Start() {
  thread_ = std::thread([this] { Run(); });
}

void PortWorker::RequestStop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void PortWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

Acceptance PortWorker::Enqueue(Job job, const std::function<void()> &on_accepted) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    on_accepted();
    lock.unlock();
    job.done({code::kCanceled, "the service is stopping", nlohmann::json::object()});
    return Acceptance::Accepted;
  }
  if (queue_.size() >= limit_) return Acceptance::TooManyRequests;
  on_accepted();
  queue_.push_back(std::move(job));
  wake_.notify_all();
  return Acceptance::Accepted;
}

bool PortWorker::TryOpen() {
  errno = 0;
  handle_ = Kavro_CommOpenWithBaud(line_.c_str(), rate_);
  if (handle_ == nullptr) {
    OpenFailed(errno);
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
  const int result = cmd.call(handle_, args, out, trace_buf);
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
    if (LineStillThere(line_)) {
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
    if (cmd.param == ParamShape::NewAddress) outcome.address = static_cast<uint8_t>(args.value);
    if (cmd.param == ParamShape::InitBytes) outcome.address = args.address;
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
  const nlohmann::json fields = {{"unit", configured.name},
                                 {"line", line_},
                                 {"from", before},
                                 {"rate", rate},
                                 {"configured", configured.rate},
                                 {"config", registry_.ConfigSource()},
                                 {"field", "units[" + std::to_string(changed) + "].rate"}};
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
  std::vector<uint8_t> data;
  std::string trace;
  const int result = RunOnLine(job.unit, *job.cmd, job.args, data, trace);
  Completion c;
  SetOutcome(c, result);
  c.payload["result"] = result;
  c.payload["resultName"] = kavro::api::ResultName(result);
  if (job.with_data) c.payload["data"] = Hex(data);
  c.payload["trace"] = TraceLines(trace.c_str());
  job.done(std::move(c));
}

void PortWorker::Poll(size_t index) {
  const size_t unit = units_[index];
  CommandArgs args;
  args.address = registry_.Address(unit);
  std::vector<uint8_t> data;
  std::string trace;
  const int result =
      RunOnLine(unit, kavro::commands::Command(CommandId::QueryState), args, data, trace);
  log::Debug("poll", {{"unit", registry_.Configured(unit).name},
                      {"result", kavro::api::ResultName(result)}});
}

bool PortWorker::Woken() const { return stopping_ || !queue_.empty(); }

void PortWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (handle_ == nullptr)
      Reopening(lock);
    else if (queue_.empty())
      Idle(lock);
    else
      RunningJob(lock);
  }
  Stopping(lock);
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
  if (!due) {
    wake_.wait(lock, [this] { return Woken(); });
    return;
  }
  if (when > now) {
    wake_.wait_until(lock, when, [this] { return Woken(); });
    return;
  }
  probe_[*due] = false;
  next_poll_[*due] = now + std::chrono::milliseconds(registry_.Configured(units_[*due]).poll_ms);
  lock.unlock();
  Poll(*due);
  lock.lock();
}

void PortWorker::RunningJob(std::unique_lock<std::mutex> &lock) {
  Job job = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  const bool reset = job.cmd->id == CommandId::Reset;
  const size_t unit = job.unit;
  Execute(job);
  lock.lock();
  // What a reset found is read at once, not at the next poll.
  if (reset)
    for (size_t i = 0; i < units_.size(); ++i)
      if (units_[i] == unit) probe_[i] = true;
}

void PortWorker::Stopping(std::unique_lock<std::mutex> &lock) {
  // Whatever was on the line has finished; nothing else goes out.
  std::deque<Job> canceled;
  canceled.swap(queue_);
  lock.unlock();
  for (Job &job : canceled)
    job.done({code::kCanceled, "the service is stopping", nlohmann::json::object()});
  if (handle_ != nullptr) {
    Kavro_CommClose(handle_);
    handle_ = nullptr;
  }
}

} // namespace kavrod
