// What Common.Status and /healthz say of a unit the registry holds: a unit
// not known yet is starting, and the card's whereabouts are known only
// while the unit answers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "unit_registry.h"

namespace kavrod {
namespace {

using nlohmann::json;

// One unit of the simulated unit's profile on a path nothing opens.
Config OneUnit() {
  Config c;
  c.profiles = BuiltinProfiles();
  UnitConfig u;
  u.name = "CardReader1";
  u.port = "/nonexistent/tty";
  u.profile = kSimProfile;
  c.units.push_back(u);
  return c;
}

// The simulated unit's state with a card inside and one card in the bin.
const std::vector<uint8_t> kCardInside = {'2', '1', '0', '0', '3', '1'};

TEST(UnitStatus, NotKnownBeforeThePortIsTriedIsStarting) {
  const UnitRegistry registry(OneUnit(), {});
  const UnitSnapshot s = registry.Snapshot(0);
  EXPECT_EQ(StatusFields(s)["common"]["device"], "starting");
  EXPECT_EQ(StatusFields(s)["cardReader"]["media"], "unknown");
  EXPECT_EQ(HealthFields(s)["device"], "starting");
  EXPECT_EQ(HealthFields(s)["reason"], reason::kOpening);
}

struct MediaCase {
  Device device;
  const char *word;
  const char *media;
};
void PrintTo(const MediaCase &c, std::ostream *os) { *os << c.word; }

class MediaWhileNotAnswering : public testing::TestWithParam<MediaCase> {};

// The state bytes were read while the unit answered; what they say of the
// card counts only while it still does.
TEST_P(MediaWhileNotAnswering, MediaIsUnknown) {
  const MediaCase &c = GetParam();
  UnitRegistry registry(OneUnit(), {});
  LineOutcome read;
  read.device = Device::Online;
  read.state = kCardInside;
  registry.Finished(0, read);
  if (c.device != Device::Online) registry.SetDevice({0}, c.device, reason::kNoReply, "gone");
  const json status = StatusFields(registry.Snapshot(0));
  EXPECT_EQ(status["common"]["device"], c.word);
  EXPECT_EQ(status["cardReader"]["media"], c.media);
  EXPECT_EQ(status["kavro"]["binCount"], 1); // the bytes themselves are kept
}

INSTANTIATE_TEST_SUITE_P(
    Devices, MediaWhileNotAnswering,
    testing::Values(MediaCase{Device::Online, "online", "present"},
                    MediaCase{Device::Offline, "offline", "unknown"},
                    MediaCase{Device::NoDevice, "noDevice", "unknown"},
                    MediaCase{Device::HardwareError, "hardwareError", "unknown"}),
    [](const testing::TestParamInfo<MediaCase> &info) { return std::string(info.param.word); });

} // namespace
} // namespace kavrod
