// What the watchdog asks of the port workers: a worker waiting for work is
// not stuck however long it waits; one inside an exchange counts from the
// exchange's start, and is free again once the exchange ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "metrics.h"
#include "service.h"
#include "unit.h"

namespace kavrod {
namespace {

using namespace std::chrono_literals;

// Waits, up to a generous deadline, until done() holds.
template <typename F> bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(WorkerHealth, OnlyAStepThatLastsCountsAsStuck) {
  kavro::sim::Options o;
  o.model.enabled = true;
  const std::unique_ptr<kavro::sim::Unit> sim = kavro::sim::Unit::OnPty(o);
  ASSERT_TRUE(sim);
  Config config;
  config.profiles = BuiltinProfiles();
  UnitConfig u;
  u.name = "CardReader1";
  u.port = sim->path();
  u.profile = kSimProfile;
  u.rate = 9600; // the simulated unit's own
  u.poll_ms = 0; // after the probe, only commands reach the line
  config.units.push_back(u);
  Metrics metrics;
  Service service(config, {sim->path()}, metrics);
  service.Start();
  ASSERT_TRUE(
      Eventually([&] { return service.Snapshot("CardReader1")->device == Device::Online; }));
  // Resting: not stuck even at a limit of nothing.
  ASSERT_TRUE(Eventually([&] { return service.StuckLines(0s).empty(); }));

  // The next exchange waits 1.5 s for its acknowledgement.
  kavro::sim::Fault slow;
  std::string error;
  ASSERT_TRUE(kavro::sim::ParseFault("ack-delay=1500", slow, error)) << error;
  sim->QueueFault(slow);
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  Command c;
  c.name = "Kavro.QueryState";
  ASSERT_EQ(service.Submit(
                "CardReader1", c, [] {},
                [&](Completion) {
                  const std::lock_guard<std::mutex> lock(mutex);
                  finished = true;
                  cv.notify_all();
                }),
            Acceptance::Accepted);
  // Inside the exchange: stuck by a limit shorter than it, not by one longer.
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> stuck = service.StuckLines(300ms);
    return stuck == std::vector<std::string>{sim->path()};
  }));
  EXPECT_TRUE(service.StuckLines(60s).empty());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished; }));
  }
  EXPECT_TRUE(Eventually([&] { return service.StuckLines(0s).empty(); }));
  service.Stop();
}

} // namespace
} // namespace kavrod
