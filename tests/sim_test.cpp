// The simulated unit: its frames, its addressing and its fault queue, seen
// from the host side of the pseudo-terminal; and the kavro-sim program with
// a person at its slot.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "process_fixture.h"
#include "protocol/frame.h"
#include "unit.h"

using namespace kavro::sim;
using kavro::protocol::CalcBcc;

namespace {

// The host side, written by hand so the simulator is checked on its own.
struct Host {
  explicit Host(const std::string &path) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  ~Host() { close(fd); }
  void Send(const Bytes &b) const { EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }
  Bytes Receive(size_t n, int timeout_ms = 1000) const {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      uint8_t buf[64];
      const ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  int fd;
};

Bytes Frame(const char *field, const std::string &text) {
  Bytes f = {0x02, uint8_t(field[0]), uint8_t(field[1]), uint8_t('0' + text.size() / 10),
             uint8_t('0' + text.size() % 10)};
  for (char c : text)
    f.push_back(static_cast<uint8_t>(c));
  f.push_back(0x03);
  f.push_back(CalcBcc(f.data(), f.size()));
  return f;
}

std::unique_ptr<Unit> MakeUnit(uint8_t address = 0) {
  Options o;
  o.model.address = address;
  o.model.enabled = true;
  return Unit::OnPty(o);
}

} // namespace

TEST(SimulatedUnit, AnswersAStateQueryWithACKThenTheReplyFrame) {
  auto unit = MakeUnit(1);
  Host host(unit->path());
  host.Send(Frame("01", "AP0"));
  EXPECT_EQ(host.Receive(3), (Bytes{0x06, '0', '1'}));
  host.Send({0x05, '0', '1'});
  // STX "01" "10" 'P' "AP0" six state bytes ETX BCC
  Bytes want = {0x02, '0', '1', '1', '0', 'P', 'A', 'P', '0', '1', '1', '0', '0', '3', '0', 0x03};
  want.push_back(CalcBcc(want.data(), want.size()));
  EXPECT_EQ(host.Receive(want.size()), want);
  EXPECT_EQ(unit->Exchanges(), 1);
}

TEST(SimulatedUnit, IgnoresOtherAddressesAndAnswersBroadcast) {
  auto unit = MakeUnit(7);
  Host host(unit->path());
  host.Send(Frame("06", "AP0"));
  EXPECT_TRUE(host.Receive(1, 200).empty());
  host.Send(Frame("99", "GA0"));
  EXPECT_EQ(host.Receive(3), (Bytes{0x06, '0', '7'}));
  host.Send({0x05, '0', '7'});
  const Bytes reply = host.Receive(13);
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(reply[9], '0');
  EXPECT_EQ(reply[10], '7');
}

TEST(SimulatedUnit, NaksACorruptFrameAndWaitsForTheMatchingEnq) {
  auto unit = MakeUnit();
  Host host(unit->path());
  Bytes bad = Frame("00", "AP0");
  bad.back() ^= 0x01;
  host.Send(bad);
  EXPECT_EQ(host.Receive(3), (Bytes{0x15, '0', '0'}));
  host.Send(Frame("00", "AP0"));
  EXPECT_EQ(host.Receive(3), (Bytes{0x06, '0', '0'}));
  host.Send({0x05, 'x', 'y'}); // wrong echo: no reply
  EXPECT_TRUE(host.Receive(1, 200).empty());
  host.Send({0x05, '0', '0'});
  EXPECT_EQ(host.Receive(17).size(), 17u);
}

TEST(SimulatedUnit, FaultQueueAppliesOneFaultPerExchangeInOrder) {
  auto unit = MakeUnit();
  Host host(unit->path());
  const char *texts[] = {"nak", "junk=4142 bad-bcc", "negative=0x45"};
  for (const char *t : texts) {
    Fault f;
    std::string error;
    ASSERT_TRUE(ParseFault(t, f, error)) << error;
    unit->QueueFault(f);
  }
  host.Send(Frame("00", "RS0"));
  EXPECT_EQ(host.Receive(3), (Bytes{0x15, '0', '0'}));

  host.Send(Frame("00", "RS0"));
  EXPECT_EQ(host.Receive(5), (Bytes{0x06, '0', '0', 0x41, 0x42}));
  host.Send({0x05, '0', '0'});
  Bytes reply = host.Receive(27);
  ASSERT_EQ(reply.size(), 27u);
  EXPECT_NE(CalcBcc(reply.data(), 26), reply[26]);

  host.Send(Frame("00", "DC1"));
  host.Receive(3);
  host.Send({0x05, '0', '0'});
  reply = host.Receive(12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply[5], 'N');
  EXPECT_EQ(reply[9], 0x45);
  EXPECT_EQ(CalcBcc(reply.data(), 11), reply[11]);
  EXPECT_EQ(unit->PendingFaults(), 0u);
  EXPECT_EQ(unit->model().card, CardPosition::Front) << "a forced negative reply changes nothing";
}

TEST(SimulatedUnit, FaultTextsParseOrFailWithAReason) {
  Fault f;
  std::string error;
  ASSERT_TRUE(ParseFault("ack-delay=300 length=3A30 echo=X surplus=2 hangup=ack", f, error));
  EXPECT_EQ(f.ack_delay_ms, 300);
  EXPECT_EQ((*f.length_digits)[0], 0x3A);
  EXPECT_EQ(*f.echo_letter, 'X');
  EXPECT_EQ(f.surplus, 2);
  EXPECT_EQ(f.hang_up, Fault::HangUp::AfterAck);
  for (const char *bad : {"", "bogus", "ack-delay=", "junk=4", "length=30", "hangup=later",
                          "negative=0x", "negative=45", "echo=0x100"}) {
    EXPECT_FALSE(ParseFault(bad, f, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimulatedUnit, AHangUpIsFlaggedBeforeTheHostSeesTheLineDrop) {
  for (int i = 0; i < 20; ++i) {
    auto unit = MakeUnit();
    Fault f;
    std::string error;
    ASSERT_TRUE(ParseFault("hangup=command", f, error));
    unit->QueueFault(f);
    Host host(unit->path());
    host.Send(Frame("00", "AP0"));
    pollfd p{host.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_TRUE(unit->HungUp()) << "round " << i;
  }
}

TEST(SimulatedLine, SeveralUnitsEachAnswerTheirOwnAddressAndTheLowestTheBroadcast) {
  Options o;
  o.model.address = 7;
  o.model.enabled = true;
  o.more_units.push_back(o.model);
  o.more_units.back().address = 3;
  o.more_units.back().card = CardPosition::None;
  auto line = Unit::OnPty(o);
  ASSERT_TRUE(line);
  Host host(line->path());
  // Each unit from its own address, with its own state.
  const struct {
    const char *field;
    uint8_t card;
  } asks[] = {{"03", '0'}, {"07", '1'}};
  for (const auto &a : asks) {
    host.Send(Frame(a.field, "AP0"));
    EXPECT_EQ(host.Receive(3), (Bytes{0x06, uint8_t(a.field[0]), uint8_t(a.field[1])}));
    host.Send({0x05, uint8_t(a.field[0]), uint8_t(a.field[1])});
    const Bytes reply = host.Receive(17);
    ASSERT_EQ(reply.size(), 17u) << a.field;
    EXPECT_EQ(reply[9], a.card) << a.field;
  }
  // The broadcast field: one answer, from address 3.
  host.Send(Frame("99", "GA0"));
  EXPECT_EQ(host.Receive(3), (Bytes{0x06, '0', '3'}));
  host.Send({0x05, '0', '3'});
  EXPECT_EQ(host.Receive(13).at(9), '0');
  // A collision: both ACKs at once, their bytes mixed.
  Fault collide;
  collide.collision = true;
  line->QueueFault(collide);
  host.Send(Frame("99", "GA0"));
  EXPECT_EQ(host.Receive(6), (Bytes{0x06, 0x06, '0', '0', '3', '7'}));
}

TEST(SimulatedLine, AUnitAtAnotherRateThanTheHostStaysSilent) {
  Options o;
  o.model.enabled = true;
  o.model.rate_digit = '4'; // 19200
  o.pace_units = true;
  auto line = Unit::OnPty(o);
  ASSERT_TRUE(line);
  Host host(line->path());
  termios t;
  for (const speed_t speed : {B9600, B19200}) {
    tcgetattr(host.fd, &t);
    cfsetspeed(&t, speed);
    tcsetattr(host.fd, TCSANOW, &t);
    host.Send(Frame("00", "AP0"));
    const Bytes ack = host.Receive(3, 300);
    if (speed == B9600)
      EXPECT_TRUE(ack.empty());
    else
      EXPECT_EQ(ack, (Bytes{0x06, '0', '0'}));
  }
}

namespace {

void SetHostSpeed(int fd, speed_t speed) {
  termios t;
  tcgetattr(fd, &t);
  cfsetspeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
}

// A full exchange at the host's current rate: the reply, or nothing when the
// unit does not hear the frame.
Bytes Exchange(const Host &host, const std::string &text, size_t reply_size) {
  host.Send(Frame("00", text));
  if (host.Receive(3, 300) != Bytes{0x06, '0', '0'}) return {};
  host.Send({0x05, '0', '0'});
  return host.Receive(reply_size);
}

} // namespace

TEST(SimulatedLine, AUnitHearsOnlyItsOwnRateAndSwitchesAfterTheBaudReply) {
  const struct {
    const char *name;
    bool several_units;
  } lines[] = {{"a single unit", false}, {"a unit of a multi-unit line", true}};
  for (const auto &l : lines) {
    Options o;
    o.model.enabled = true; // at 9600, rate digit '3'
    if (l.several_units) {
      o.more_units.push_back(o.model);
      o.more_units.back().address = 5;
      o.pace_units = true;
    }
    auto line = Unit::OnPty(o);
    ASSERT_TRUE(line);
    Host host(line->path());
    SetHostSpeed(host.fd, B19200);
    EXPECT_TRUE(Exchange(host, "AP0", 17).empty()) << l.name << ": heard at another rate";
    SetHostSpeed(host.fd, B9600);
    EXPECT_EQ(Exchange(host, "AP0", 17).size(), 17u) << l.name;
    // The baud command's reply comes at the old rate, to a host still at it.
    const Bytes reply = Exchange(host, "SB4", 10);
    ASSERT_EQ(reply.size(), 10u) << l.name;
    EXPECT_EQ(reply[5], 'P') << l.name;
    // A host that keeps the old rate has lost the unit; at the new rate it
    // answers, and says so in its state.
    EXPECT_TRUE(Exchange(host, "AP0", 17).empty()) << l.name << ": heard at the old rate";
    SetHostSpeed(host.fd, B19200);
    const Bytes state = Exchange(host, "AP0", 17);
    ASSERT_EQ(state.size(), 17u) << l.name;
    EXPECT_EQ(state[13], '4') << l.name;
  }
}

// A person at the slot: a kavro-sim process, its signals, and the line.
namespace {

// Occurrences of `line` in what the process wrote to its log.
int Count(const std::string &log, const std::string &line) {
  int n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++n;
  return n;
}

// Sends the signal and waits (generously) until the process says what it did.
bool Signal(SimProcess &sim, int signal, const std::string &line) {
  const int before = Count(sim.Log(), line);
  if (kill(sim.pid, signal) != 0) return false;
  for (int i = 0; i < 1500; ++i) {
    if (Count(sim.Log(), line) > before) return true;
    usleep(10 * 1000);
  }
  return false;
}

// The state bytes of the unit at `field`, by a full exchange; empty when
// the reply is not a well-formed state reply.
Bytes State(const Host &host, const char *field = "00") {
  host.Send(Frame(field, "AP0"));
  if (host.Receive(3, 5000) != Bytes{0x06, uint8_t(field[0]), uint8_t(field[1])}) return {};
  host.Send({0x05, uint8_t(field[0]), uint8_t(field[1])});
  const Bytes reply = host.Receive(17, 5000);
  if (reply.size() != 17 || reply[5] != 'P' || CalcBcc(reply.data(), 16) != reply[16]) return {};
  return Bytes(reply.begin() + 9, reply.begin() + 15);
}

const std::string kPut = "unit 0: card put in the slot",
                  kTaken = "unit 0: card taken from the slot";

} // namespace

TEST(SimulatedPerson, PutsACardInOnlyAnEmptyPathAndTakesOnlyACardAtTheFront) {
  const struct {
    const char *card; // at the start
    int signal;
    const char *line; // what the simulator says
    uint8_t after;    // the card position in the state
  } cases[] = {
      {"none", SIGUSR1, "unit 0: card put in the slot", '1'},
      {"front", SIGUSR1, "unit 0: no card put in the slot: a card is at the front", '1'},
      {"inside", SIGUSR1, "unit 0: no card put in the slot: a card is inside", '2'},
      {"front", SIGUSR2, "unit 0: card taken from the slot", '0'},
      {"none", SIGUSR2, "unit 0: no card taken: none at the slot", '0'},
      {"inside", SIGUSR2, "unit 0: no card taken: none at the slot", '2'},
  };
  for (const auto &c : cases) {
    SimProcess sim({"--card", c.card});
    Host host(sim.path);
    ASSERT_TRUE(Signal(sim, c.signal, c.line)) << c.card << " " << c.line << "\n" << sim.Log();
    const Bytes state = State(host);
    ASSERT_EQ(state.size(), 6u) << c.card << " " << c.line;
    EXPECT_EQ(state[0], c.after) << c.card << " " << c.line;
    sim.Stop();
    EXPECT_EQ(sim.exit_status, 0) << c.card << " " << c.line;
  }
}

TEST(SimulatedPerson, ACardApplicationsFlowsWithTheHostsCardCommands) {
  SimProcess sim({"--card", "none"});
  Host host(sim.path);
  // Each step: a person's signal (with what the simulator says) or a host
  // command, then the card position and the captured count.
  const struct {
    int signal;
    const char *line;
    const char *command;
    uint8_t card, captured;
  } steps[] = {
      {SIGUSR1, "card put in the slot", nullptr, '1', '0'},
      {0, nullptr, "CP0", '2', '0'}, // taken in
      {SIGUSR1, "no card put in the slot: a card is inside", nullptr, '2', '0'},
      {0, nullptr, "DC0", '1', '0'}, // ejected to the front
      {SIGUSR2, "card taken from the slot", nullptr, '0', '0'},
      {SIGUSR2, "no card taken: none at the slot", nullptr, '0', '0'},
      {SIGUSR1, "card put in the slot", nullptr, '1', '0'},
      {0, nullptr, "CP1", '3', '1'}, // into the bin: the path is empty again
      {SIGUSR1, "card put in the slot", nullptr, '1', '1'},
      {SIGUSR2, "card taken from the slot", nullptr, '0', '1'},
  };
  int step = 0;
  for (const auto &s : steps) {
    ++step;
    if (s.signal) {
      ASSERT_TRUE(Signal(sim, s.signal, s.line)) << "step " << step << "\n" << sim.Log();
    } else {
      host.Send(Frame("00", s.command));
      ASSERT_EQ(host.Receive(3, 5000), (Bytes{0x06, '0', '0'})) << "step " << step;
      host.Send({0x05, '0', '0'});
      const Bytes reply = host.Receive(11, 5000);
      ASSERT_EQ(reply.size(), 11u) << "step " << step;
      EXPECT_EQ(reply[5], 'P') << "step " << step;
      EXPECT_EQ(CalcBcc(reply.data(), 10), reply[10]) << "step " << step;
    }
    const Bytes state = State(host);
    ASSERT_EQ(state.size(), 6u) << "step " << step;
    EXPECT_EQ(state[0], s.card) << "step " << step;
    EXPECT_EQ(state[5], s.captured) << "step " << step;
  }
}

TEST(SimulatedPerson, ASignalDuringAnExchangeLeavesItWhole) {
  // The signal lands inside the command frame, or between the ACK and the
  // ENQ: the exchange completes as it began, the next one sees the card.
  for (const bool after_ack : {false, true}) {
    SimProcess sim({"--card", "none"});
    Host host(sim.path);
    const Bytes frame = Frame("00", "AP0");
    const size_t split = after_ack ? frame.size() : 4;
    host.Send(Bytes(frame.begin(), frame.begin() + static_cast<long>(split)));
    if (after_ack) {
      ASSERT_EQ(host.Receive(3, 5000), (Bytes{0x06, '0', '0'}));
    }
    ASSERT_TRUE(Signal(sim, SIGUSR1, kPut)) << sim.Log();
    if (!after_ack) {
      host.Send(Bytes(frame.begin() + static_cast<long>(split), frame.end()));
      ASSERT_EQ(host.Receive(3, 5000), (Bytes{0x06, '0', '0'}));
    }
    host.Send({0x05, '0', '0'});
    const Bytes reply = host.Receive(17, 5000);
    ASSERT_EQ(reply.size(), 17u) << after_ack;
    EXPECT_EQ(CalcBcc(reply.data(), 16), reply[16]) << after_ack;
    // The reply of an exchange is built when its frame is acknowledged.
    EXPECT_EQ(reply[9], after_ack ? '0' : '1') << after_ack;
    const Bytes state = State(host);
    ASSERT_EQ(state.size(), 6u) << after_ack;
    EXPECT_EQ(state[0], '1') << after_ack;
  }
}

TEST(SimulatedPerson, ASignalFloodDuringExchangesCorruptsNone) {
  SimProcess sim({"--card", "none"});
  Host host(sim.path);
  std::atomic<bool> done{false};
  std::thread person([&] {
    for (int i = 0; !done && i < 2000; ++i) {
      kill(sim.pid, i % 2 ? SIGUSR2 : SIGUSR1);
      usleep(200);
    }
  });
  // Every exchange whole, with the card at the front or not there.
  int whole = 0;
  for (; whole < 200; ++whole) {
    const Bytes state = State(host);
    if (state.size() != 6 || (state[0] != '0' && state[0] != '1')) break;
  }
  done = true;
  person.join();
  EXPECT_EQ(whole, 200) << sim.Log();
  EXPECT_GT(Count(sim.Log(), kPut) + Count(sim.Log(), kTaken), 0);
  sim.Stop();
  EXPECT_EQ(sim.exit_status, 0) << "stopped by SIGTERM after the flood";
}

TEST(SimulatedPerson, OnALineTheSignalsActOnTheChosenSlots) {
  const struct {
    std::vector<std::string> slots;
    uint8_t card3, card7; // after SIGUSR1
  } cases[] = {
      {{}, '1', '0'}, // the first unit given
      {{"--slot", "7"}, '0', '1'},
      {{"--slot", "3", "--slot", "7"}, '1', '1'},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--unit", "3:card=none", "--unit", "7:card=none"};
    args.insert(args.end(), c.slots.begin(), c.slots.end());
    SimProcess sim(args);
    Host host(sim.path);
    const std::string line =
        c.card7 == '1' ? "unit 7: card put in the slot" : "unit 3: card put in the slot";
    ASSERT_TRUE(Signal(sim, SIGUSR1, line)) << sim.Log();
    for (const auto &[field, card] : {std::pair{"03", c.card3}, std::pair{"07", c.card7}}) {
      const Bytes state = State(host, field);
      ASSERT_EQ(state.size(), 6u) << field;
      EXPECT_EQ(state[0], card) << field << " with " << c.slots.size() << " slot words";
    }
  }
  // A slot is a unit of the line.
  const Result r = RunProcess({KAVRO_SIM, "--unit", "3", "--slot", "4"});
  EXPECT_EQ(r.status, 64);
  EXPECT_TRUE(Contains(r.err, "--slot 4: no unit at address 4")) << r.err;
}
