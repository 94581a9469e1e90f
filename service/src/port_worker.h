// One worker per serial port: it owns the port's handle and runs the
// commands of every unit on that port one at a time, in arrival order,
// from a bounded queue; polls the units' state while idle; and reopens the
// port every second while it is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "metrics.h"
#include "service.h"
#include "unit_registry.h"

namespace kavrod {

using Clock = std::chrono::steady_clock;

// The address a command gives the unit, when its arguments have an
// address-kind argument (a new address, an initialised one): the value in
// that argument's slot.
std::optional<uint8_t> AddressGiven(const kavro::commands::CommandRecord &cmd,
                                    const kavro::commands::CommandArgs &args);

// What a job does when its turn comes.
enum class JobKind {
  Line,     // runs cmd once
  TakeCard, // waits for a card at the slot and takes it in
};

// A command waiting for its turn.
struct Job {
  size_t unit = 0; // the registry's
  JobKind kind = JobKind::Line;
  const kavro::commands::CommandRecord *cmd = nullptr;
  kavro::commands::CommandArgs args;
  bool full_result = false; // the completion carries the whole result (cli::PutResult)
  CardCommand card;
  std::optional<Clock::time_point> deadline;
  uint64_t client = 0; // Command::client
  int64_t request_id = 0;
  nlohmann::json extra = nlohmann::json::object(); // more fields of a successful completion
  CompletionHandler done;
  EventHandler events; // may be empty
};

// Which commands a Common.Cancel reaches: a client's on one unit, all of
// them or those of the given request ids.
struct CancelScope {
  size_t unit = 0;
  uint64_t client = 0;
  std::optional<std::set<int64_t>> ids;
  bool waits_only = false; // leaves queued commands alone
  bool Matches(size_t job_unit, uint64_t job_client, int64_t id) const {
    return job_unit == unit && job_client == client && (!ids || ids->count(id) != 0);
  }
};

class PortWorker {
public:
  // units: the registry's units on this line.
  PortWorker(UnitRegistry &registry, std::string line, uint32_t rate, std::vector<size_t> units,
             size_t limit, Metrics &metrics);
  ~PortWorker();
  PortWorker(const PortWorker &) = delete;
  PortWorker &operator=(const PortWorker &) = delete;

  void Start();
  // What is queued or waiting then completes "canceled" with why.
  void RequestStop(std::string why = "the service is stopping");
  // Any thread, more than one at once too.
  void Join();
  // Commands that may wait from now on.
  void SetLimit(size_t limit);

  // Queues the job; on_accepted runs first, under the queue's lock, so that
  // nothing about the job can be reported before it.
  Acceptance Enqueue(Job job, const std::function<void()> &on_accepted);
  // How long the worker has been in its current step (a loop turn, one
  // exchange on the line); zero while it waits for work or a due time.
  Clock::duration InStepFor(Clock::time_point now) const;

  // Completes the queued and waiting jobs in scope with "canceled"; a job
  // on the line finishes normally (a wait on the line ends canceled after
  // its exchange). Returns how many jobs matched, those on the line too.
  size_t Cancel(const CancelScope &scope);

private:
  // The worker's loop: it calls the step of the state it is in until a
  // stop is requested, then the stopping step. Each step is called with
  // the queue's lock held and returns with it held (Stopping: released).
  void Run();
  // The port is closed (not opened yet, or lost): open it when the reopen
  // is due, fail the queued commands, or wait for the next try.
  void Reopening(std::unique_lock<std::mutex> &lock);
  // The port is open and nothing is queued: poll the unit that is due, or
  // wait until one is or a command comes.
  void Idle(std::unique_lock<std::mutex> &lock);
  // Runs the queued command at index (a wait: starts it).
  void RunningJob(std::unique_lock<std::mutex> &lock, size_t index);
  // Checks a wait whose check is due, or ends it when its deadline passed.
  void Waiting(std::unique_lock<std::mutex> &lock);
  // Cancels what is still queued and closes the port.
  void Stopping(std::unique_lock<std::mutex> &lock);
  // A step begins; the worker goes to wait for work or a due time.
  void Beat() { step_since_ = Clock::now().time_since_epoch().count(); }
  void Rest() { step_since_ = 0; }
  // A stop was requested or a command can run; under the queue's lock.
  bool Woken() const;
  // The first queued job whose unit has no wait going; under the lock.
  std::optional<size_t> Runnable() const;
  // A unit waiting for a card.
  struct Wait {
    Job job;
    Clock::time_point next_check;
    bool announced = false; // InsertCardEvent sent
    bool on_line = false;   // being checked, outside the lock
    bool canceled = false;  // canceled while on the line
    int result = KV_OK;     // of the last exchange, with its trace
    std::string trace;
  };
  // One check of a wait: a completion when the wait is over.
  std::optional<Completion> CheckWait(Wait &wait);
  // The next time a wait needs the worker: a check or a deadline.
  Clock::time_point NextWaitTime() const;
  void FailWaits(const char *code, const std::string &why, std::unique_lock<std::mutex> &lock);
  bool TryOpen();
  void CloseLine(const std::string &why);
  void Execute(Job &job);
  void Poll(size_t index);
  // Asks the unit's state, for the registry; the exchange is in no trace.
  int ReadState(size_t unit);
  // Runs a command on the line for a unit and updates the unit from the result.
  int RunOnLine(size_t unit, const kavro::commands::CommandRecord &cmd,
                const kavro::commands::CommandArgs &args, std::vector<uint8_t> &data,
                std::string &trace);
  // Why the open failed, from the errno it left.
  void OpenFailed(int error);
  // After a rate change the unit answered: the port moves to the new rate.
  void FollowRate(size_t changed, uint32_t rate);

  UnitRegistry &registry_;
  const std::string line_;
  uint32_t rate_; // the worker thread's alone
  const std::vector<size_t> units_;
  size_t limit_; // under the queue's lock
  Metrics &metrics_;
  bool tried_open_ = false; // the worker thread's alone

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::list<Wait> waits_; // at most one per unit
  // The line job on the line, for Cancel's count.
  struct Running {
    size_t unit;
    uint64_t client;
    int64_t request_id;
  };
  std::optional<Running> running_;
  bool stopping_ = false;
  std::string stop_why_; // what the commands still waiting are told
  Clock::time_point next_open_{};
  std::vector<Clock::time_point> next_poll_;
  std::vector<bool> probe_; // poll once after every open, whatever the interval
  bool hung_up_ = false;    // the port was lost and has not opened since

  std::atomic<Clock::rep> step_since_{0}; // Beat's time; 0: resting

  HANDLE handle_ = nullptr; // the worker thread's alone
  std::mutex join_mutex_;
  std::thread thread_;
};

} // namespace kavrod
