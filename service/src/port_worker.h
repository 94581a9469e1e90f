// One worker per serial port: it owns the port's handle and runs the
// commands of every unit on that port one at a time, in arrival order,
// from a bounded queue; polls the units' state while idle; and reopens the
// port every second while it is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "service.h"

namespace kavrod {

using Clock = std::chrono::steady_clock;

// A unit as the service keeps it. Fields below `address` change at run
// time and are guarded by the service's mutex.
struct Service::Unit {
  UnitConfig config;
  size_t index = 0;       // in the configuration's units
  std::string line;       // the path opened
  const Profile *profile; // nullptr: no decoding
  PortWorker *worker = nullptr;
  uint8_t address = 0;
  uint32_t rate = 0; // the line's rate now, which a rate change moves
  Device device = Device::NoDevice;
  // Why the unit is not online: a short stable word and a text for people;
  // both empty while it is online.
  std::string reason = reason::kOpening;
  std::string detail = "the port has not been opened yet";
  bool busy = false;
  std::vector<uint8_t> state;
  std::vector<uint8_t> reset_info;
};

// A line command waiting for its turn.
struct Job {
  Service::Unit *unit = nullptr;
  const kavro::commands::CommandRecord *cmd = nullptr;
  kavro::commands::CommandArgs args;
  bool with_data = false; // the completion carries "data"
  std::optional<Clock::time_point> deadline;
  CompletionHandler done;
};

class PortWorker {
public:
  PortWorker(Service &service, std::string line, uint32_t rate, std::vector<Service::Unit *> units,
             size_t limit);
  ~PortWorker();
  PortWorker(const PortWorker &) = delete;
  PortWorker &operator=(const PortWorker &) = delete;

  void Start();
  void RequestStop();
  void Join();

  // Queues the job; on_accepted runs first, under the queue's lock, so that
  // nothing about the job can be reported before it.
  Acceptance Enqueue(Job job, const std::function<void()> &on_accepted);

  const std::vector<Service::Unit *> &units() const { return units_; }

private:
  void Run();
  bool TryOpen();
  void CloseLine(const std::string &why);
  void Execute(Job &job);
  void Poll(size_t index);
  // Runs a command on the line for a unit and updates the unit from the result.
  int RunOnLine(Service::Unit &unit, const kavro::commands::CommandRecord &cmd,
                const kavro::commands::CommandArgs &args, std::vector<uint8_t> &data,
                std::string &trace);
  // Sets the units' device status and its reason; logs and reports each
  // unit whose status or reason changed.
  void SetDevice(const std::vector<Service::Unit *> &units, Device d, const std::string &reason,
                 const std::string &detail);
  // Why the open failed, from the errno it left.
  void OpenFailed(int error);
  // After a rate change the unit answered: the port moves to the new rate.
  void FollowRate(const Service::Unit &changed, uint32_t rate);

  Service &service_;
  const std::string line_;
  uint32_t rate_; // the worker thread's alone
  const std::vector<Service::Unit *> units_;
  const size_t limit_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  Clock::time_point next_open_{};
  std::vector<Clock::time_point> next_poll_;
  std::vector<bool> probe_; // poll once after every open, whatever the interval
  bool hung_up_ = false;    // the port was lost and has not opened since

  HANDLE handle_ = nullptr; // the worker thread's alone
  std::thread thread_;
};

} // namespace kavrod
