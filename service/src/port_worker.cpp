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

} // namespace

PortWorker::PortWorker(Service &service, std::string line, uint32_t rate,
                       std::vector<Service::Unit *> units, size_t limit)
    : service_(service), line_(std::move(line)), rate_(rate), units_(std::move(units)),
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

void PortWorker::SetDevice(const std::vector<Service::Unit *> &units, Device d,
                           const std::string &reason, const std::string &detail) {
  // A new detail alone (what a reopen meets after a hang-up) is logged and
  // shown, but sends no status event.
  std::vector<std::pair<UnitSnapshot, bool>> changed;
  {
    const std::lock_guard<std::mutex> lock(service_.mutex_);
    for (Service::Unit *u : units)
      if (u->device != d || u->reason != reason || u->detail != detail) {
        const bool news = u->device != d || u->reason != reason;
        u->device = d;
        u->reason = reason;
        u->detail = detail;
        changed.emplace_back(service_.SnapshotLocked(*u), news);
      }
  }
  for (const auto &[s, news] : changed) {
    LogStatus(s);
    if (news) service_.Notify(s);
  }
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
    SetDevice(units_, Device::NoDevice, reason::kHangUp,
              "the port hung up; reopening every second: " + why.detail);
    return;
  }
  SetDevice(units_, Device::NoDevice, why.word, why.detail);
}

void PortWorker::CloseLine(const std::string &why) {
  if (handle_ != nullptr) {
    Kavro_CommClose(handle_);
    handle_ = nullptr;
    log::Warn("port lost", {{"line", line_}});
  }
  hung_up_ = true;
  SetDevice(units_, Device::NoDevice, reason::kHangUp, "the port hung up: " + why);
  next_open_ = Clock::now() + kReopenInterval;
}

int PortWorker::RunOnLine(Service::Unit &unit, const CommandRecord &cmd, const CommandArgs &args,
                          std::vector<uint8_t> &data, std::string &trace) {
  {
    const std::lock_guard<std::mutex> lock(service_.mutex_);
    unit.busy = true;
  }
  char trace_buf[KV_TRACE_SIZE_MAX + 1] = {};
  uint8_t out[KV_RESET_INFO_SIZE] = {};
  const int result = cmd.call(handle_, args, out, trace_buf);
  trace = trace_buf;
  if (result == KV_OK) data.assign(out, out + cmd.data_size);

  // What the result says about the unit and its line.
  std::string lost; // why the line is lost, when it is
  std::optional<Device> device;
  std::string why, detail;
  const std::string at = " (address " + std::to_string(args.address) + ")";
  if (result == KV_OK || kavro::api::IsUnitCode(result)) {
    device = Device::Online;
  } else if (result == KV_ERR_BCC) {
    device = Device::HardwareError;
    why = reason::kBadBlockCheck;
    detail = Meaning(result) + at + ": noise on the line, or a unit at another rate";
  } else if (result == KV_ERR_PROTOCOL) {
    // No valid reply: a silent unit, or a line that went away meanwhile.
    if (LineStillThere(line_)) {
      device = Device::Offline;
      why = reason::kNoReply;
      detail = Meaning(result) + at + ": is it powered, on this line, at this rate and address?";
    } else {
      lost = "the device went away";
    }
  } else if (result != KV_ERR_PARAM) {
    lost = Meaning(result); // reading or writing the port failed
  }

  std::optional<UnitSnapshot> changed;
  {
    const std::lock_guard<std::mutex> lock(service_.mutex_);
    unit.busy = false;
    bool differs = false;
    if (device && (unit.device != *device || unit.reason != why || unit.detail != detail)) {
      unit.device = *device;
      unit.reason = why;
      unit.detail = detail;
      differs = true;
    }
    if (result == KV_OK) {
      if (cmd.id == CommandId::QueryState && unit.state != data) {
        unit.state = data;
        differs = true;
      }
      if (cmd.id == CommandId::Reset) unit.reset_info = data;
      // The unit answers at its new address from now on.
      if (cmd.param == ParamShape::NewAddress) unit.address = static_cast<uint8_t>(args.value);
      if (cmd.param == ParamShape::InitBytes) unit.address = args.address;
    }
    if (differs) changed = service_.SnapshotLocked(unit);
  }
  if (changed) {
    if (device) LogStatus(*changed);
    service_.Notify(*changed);
  }
  if (!lost.empty()) CloseLine(lost);
  // The unit hears and answers at its new rate from its reply on.
  if (result == KV_OK && cmd.id == CommandId::SetBaud && args.value != rate_)
    FollowRate(unit, args.value);
  return result;
}

void PortWorker::FollowRate(const Service::Unit &changed, uint32_t rate) {
  const uint32_t before = rate_;
  rate_ = rate;
  std::vector<UnitSnapshot> snapshots;
  {
    const std::lock_guard<std::mutex> lock(service_.mutex_);
    for (Service::Unit *u : units_) {
      u->rate = rate;
      snapshots.push_back(service_.SnapshotLocked(*u));
    }
  }
  const nlohmann::json fields = {{"unit", changed.config.name},
                                 {"line", line_},
                                 {"from", before},
                                 {"rate", rate},
                                 {"configured", changed.config.rate},
                                 {"config", service_.config_source_},
                                 {"field", "units[" + std::to_string(changed.index) + "].rate"}};
  if (rate == changed.config.rate)
    log::Info("port rate changed back to the configured one", fields);
  else
    log::Warn("port rate changed; the configuration still says the old one: set the field there "
              "before the next start",
              fields);
  for (const UnitSnapshot &s : snapshots)
    service_.Notify(s);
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
  const int result = RunOnLine(*job.unit, *job.cmd, job.args, data, trace);
  Completion c;
  SetOutcome(c, result);
  c.payload["result"] = result;
  c.payload["resultName"] = kavro::api::ResultName(result);
  if (job.with_data) c.payload["data"] = Hex(data);
  c.payload["trace"] = TraceLines(trace.c_str());
  job.done(std::move(c));
}

void PortWorker::Poll(size_t index) {
  Service::Unit &u = *units_[index];
  CommandArgs args;
  {
    const std::lock_guard<std::mutex> lock(service_.mutex_);
    args.address = u.address;
  }
  std::vector<uint8_t> data;
  std::string trace;
  const int result =
      RunOnLine(u, kavro::commands::Command(CommandId::QueryState), args, data, trace);
  log::Debug("poll", {{"unit", u.config.name}, {"result", kavro::api::ResultName(result)}});
}

void PortWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (handle_ == nullptr) {
      if (now >= next_open_) {
        lock.unlock();
        const bool open = TryOpen();
        lock.lock();
        next_open_ = Clock::now() + kReopenInterval;
        if (open) {
          for (size_t i = 0; i < units_.size(); ++i)
            next_poll_[i] = Clock::now() + std::chrono::milliseconds(units_[i]->config.poll_ms);
          continue;
        }
      }
      if (!queue_.empty()) {
        std::deque<Job> failed;
        failed.swap(queue_);
        lock.unlock();
        for (Job &job : failed)
          job.done({code::kDeviceNotReady, "the unit's port is not open; reopening every second",
                    nlohmann::json::object()});
        lock.lock();
        continue;
      }
      wake_.wait_until(lock, next_open_, [this] { return stopping_ || !queue_.empty(); });
      continue;
    }
    if (queue_.empty()) {
      // Idle: probe after an open, then poll at each unit's interval.
      std::optional<size_t> due;
      Clock::time_point when = Clock::time_point::max();
      for (size_t i = 0; i < units_.size(); ++i) {
        if (probe_[i]) {
          due = i;
          when = now;
          break;
        }
        if (units_[i]->config.poll_ms != 0 && next_poll_[i] < when) {
          when = next_poll_[i];
          due = i;
        }
      }
      const auto woken = [this] { return stopping_ || !queue_.empty(); };
      if (!due) {
        wake_.wait(lock, woken);
        continue;
      }
      if (when > now) {
        wake_.wait_until(lock, when, woken);
        continue;
      }
      probe_[*due] = false;
      next_poll_[*due] = now + std::chrono::milliseconds(units_[*due]->config.poll_ms);
      lock.unlock();
      Poll(*due);
      lock.lock();
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Execute(job);
    lock.lock();
  }
  // Stopping: whatever was on the line has finished; nothing else goes out.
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
