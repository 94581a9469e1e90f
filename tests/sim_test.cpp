// The simulated unit on its own: its frames, its addressing and its fault
// queue, seen from the host side of the pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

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
