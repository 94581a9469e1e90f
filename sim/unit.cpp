#include "unit.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "protocol/frame.h"

namespace kavro::sim {

using namespace kavro::protocol;

namespace {

void MakeRaw(int fd, speed_t speed) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (speed != 0) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
  }
  tcsetattr(fd, TCSANOW, &t);
}

speed_t SpeedForDigit(uint8_t digit) {
  switch (digit) {
  case '0': return B1200;
  case '1': return B2400;
  case '2': return B4800;
  case '4': return B19200;
  case '5': return B38400;
  default: return B9600;
  }
}

void SetCloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digit pairs, with optional ':' or '-' between bytes.
bool ParseHex(const std::string &s, Bytes &out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ':' || s[i] == '-') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
  }
  return !out.empty();
}

bool ParseInt(const std::string &s, int &out) {
  if (s.empty() || s.size() > 7) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// A byte given as one character or as hex (0x45 or 45 with two digits).
bool ParseByteArg(const std::string &s, uint8_t &out) {
  if (s.size() == 1) {
    out = static_cast<uint8_t>(s[0]);
    return true;
  }
  std::string hex = s;
  if (hex.size() == 4 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
  Bytes b;
  if (hex.size() != 2 || !ParseHex(hex, b)) return false;
  out = b[0];
  return true;
}

} // namespace

std::array<uint8_t, 6> StateBytes(const Model &m) {
  return {static_cast<uint8_t>(m.card),
          static_cast<uint8_t>(m.enabled ? '1' : '0'),
          m.auto_eject_time,
          m.termination_pos,
          m.rate_digit,
          static_cast<uint8_t>('0' + m.captured_count % 10)};
}

const char *FaultHelp() {
  return "nak               answer NAK instead of ACK\n"
         "silent            give no answer at all\n"
         "ack-delay=MS      wait MS ms before the ACK\n"
         "reply-delay=MS    wait MS ms after the ENQ before the reply\n"
         "junk=HEX          send these bytes right after the ACK\n"
         "bad-bcc           send the reply with a wrong block check\n"
         "echo=C            put C (a character or 0xNN) where the command letter is echoed\n"
         "surplus=N         send N extra bytes after the reply\n"
         "truncate=N        leave N bytes off the end of the reply\n"
         "length=HEX        two bytes sent as the reply's length field, e.g. 3A30\n"
         "raw=HEX           send these bytes as the whole reply\n"
         "negative=C        answer negatively with code byte C (a character or 0xNN)\n"
         "hangup[=WHEN]     close the line on the command, after the ACK or after the ENQ\n"
         "                  (WHEN: command, ack, enq; default enq)\n";
}

bool ParseFault(const std::string &text, Fault &fault, std::string &error) {
  Fault f;
  std::istringstream words(text);
  std::string word;
  bool any = false;
  while (words >> word) {
    any = true;
    const size_t eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    bool ok = true;
    if (key == "none" || key == "ok") {
    } else if (key == "nak") {
      f.ack = Fault::Ack::Nak;
    } else if (key == "silent") {
      f.ack = Fault::Ack::Silent;
    } else if (key == "ack-delay") {
      ok = ParseInt(value, f.ack_delay_ms);
    } else if (key == "reply-delay") {
      ok = ParseInt(value, f.reply_delay_ms);
    } else if (key == "junk") {
      ok = ParseHex(value, f.junk_after_ack);
    } else if (key == "bad-bcc") {
      f.bad_bcc = true;
    } else if (key == "echo") {
      uint8_t c;
      ok = ParseByteArg(value, c);
      f.echo_letter = c;
    } else if (key == "surplus") {
      ok = ParseInt(value, f.surplus) && f.surplus <= 64;
    } else if (key == "truncate") {
      ok = ParseInt(value, f.truncate);
    } else if (key == "length") {
      Bytes b;
      ok = ParseHex(value, b) && b.size() == 2;
      if (ok) f.length_digits = std::array<uint8_t, 2>{b[0], b[1]};
    } else if (key == "raw") {
      Bytes b;
      ok = ParseHex(value, b);
      f.raw_reply = b;
    } else if (key == "negative") {
      uint8_t c;
      ok = ParseByteArg(value, c);
      f.negative_code = c;
    } else if (key == "hangup") {
      if (value.empty() || value == "enq")
        f.hang_up = Fault::HangUp::AfterEnq;
      else if (value == "ack")
        f.hang_up = Fault::HangUp::AfterAck;
      else if (value == "command")
        f.hang_up = Fault::HangUp::OnCommand;
      else
        ok = false;
    } else {
      error = "unknown fault '" + key + "'";
      return false;
    }
    if (!ok) {
      error = "bad value in '" + word + "'";
      return false;
    }
  }
  if (!any) {
    error = "empty fault";
    return false;
  }
  fault = f;
  return true;
}

Unit::Unit(int fd, int slave_fd, std::string path, const Options &options)
    : fd_(fd), slave_fd_(slave_fd), stop_fd_(eventfd(0, EFD_CLOEXEC)), path_(std::move(path)),
      pace_baud_(options.pace_baud), monitor_(options.monitor), model_(options.model) {
  thread_ = std::thread([this] { Serve(); });
}

std::unique_ptr<Unit> Unit::OnPty(const Options &options) {
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return nullptr;
  SetCloexec(master);
  SetCloexec(slave);
  // Raw at once, so no line discipline ever eats or translates a byte.
  MakeRaw(slave, SpeedForDigit(options.model.rate_digit));
  return std::unique_ptr<Unit>(new Unit(master, slave, name, options));
}

std::unique_ptr<Unit> Unit::OnDevice(const std::string &device, const Options &options,
                                     std::string &error) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = device + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!isatty(fd)) {
    close(fd);
    error = device + ": not a serial device";
    return nullptr;
  }
  MakeRaw(fd, SpeedForDigit(options.model.rate_digit));
  return std::unique_ptr<Unit>(new Unit(fd, -1, device, options));
}

Unit::~Unit() {
  Stop();
  if (fd_ >= 0) close(fd_);
  if (slave_fd_ >= 0) close(slave_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void Unit::Stop() {
  stopping_ = true;
  const uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Unit::QueueFault(const Fault &fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

size_t Unit::PendingFaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.size();
}

Model Unit::model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}

void Unit::SetModel(const Model &model) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = model;
}

Bytes Unit::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

Bytes Unit::Sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void Unit::ClearRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  sent_.clear();
}

bool Unit::Sleep(int ms) {
  if (ms <= 0) return !stopping_;
  pollfd p{stop_fd_, POLLIN, 0};
  return poll(&p, 1, ms) == 0 && !stopping_;
}

void Unit::Send(const Bytes &bytes) {
  if (bytes.empty() || fd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
  }
  if (monitor_) monitor_(false, bytes);
  if (pace_baud_ == 0) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t r = write(fd_, bytes.data() + done, bytes.size() - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
    return;
  }
  // One byte every 10 bit times, on an absolute schedule.
  const long byte_ns = static_cast<long>(10'000'000'000LL / pace_baud_);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint8_t b : bytes) {
    if (write(fd_, &b, 1) != 1 || stopping_) return;
    next.tv_nsec += byte_ns;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

void Unit::DoHangUp() {
  // Flag first: a host that sees the line drop must find HungUp() true.
  hung_up_ = true;
  stopping_ = true;
  // Closing the master side hangs the line up for the host.
  if (fd_ >= 0) close(fd_);
  if (slave_fd_ >= 0) close(slave_fd_);
  fd_ = slave_fd_ = -1;
}

void Unit::Serve() {
  uint8_t buf[512];
  while (!stopping_ && fd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.insert(received_.end(), buf, buf + n);
        }
        inbox_.insert(inbox_.end(), buf, buf + n);
        if (monitor_) monitor_(true, Bytes(buf, buf + n));
        Process();
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL | POLLIN)) {
      // Device gone or no reader: look again shortly instead of spinning.
      if (!Sleep(50)) return;
    }
  }
}

void Unit::Process() {
  while (!stopping_) {
    size_t skip = 0;
    while (skip < inbox_.size() && inbox_[skip] != STX && inbox_[skip] != ENQ)
      ++skip;
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(skip));
    if (inbox_.empty()) return;

    if (inbox_[0] == ENQ) {
      if (inbox_.size() < kControlFrameSize) return;
      const bool matches =
          pending_reply_ && inbox_[1] == pending_echo_[0] && inbox_[2] == pending_echo_[1];
      inbox_.erase(inbox_.begin(), inbox_.begin() + kControlFrameSize);
      if (!matches) continue;
      if (current_.hang_up == Fault::HangUp::AfterEnq) return DoHangUp();
      if (!Sleep(current_.reply_delay_ms)) return;
      Send(*pending_reply_);
      pending_reply_.reset();
      if (pending_address_change_) {
        std::lock_guard<std::mutex> lock(mutex_);
        model_.address = pending_new_address_;
        pending_address_change_ = false;
      }
      continue;
    }

    if (inbox_.size() < kReplyHeaderSize) return;
    const int text_len = DecodeLength(inbox_[3], inbox_[4]);
    const size_t frame_len = static_cast<size_t>(text_len) + kCommandFrameOverhead;
    if (text_len < 2 || text_len > 32 || !IsDigit(inbox_[3]) || !IsDigit(inbox_[4])) {
      inbox_.erase(inbox_.begin()); // not a frame start: look for the next STX
      continue;
    }
    if (inbox_.size() < frame_len) return;
    const Bytes frame(inbox_.begin(), inbox_.begin() + static_cast<long>(frame_len));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(frame_len));
    HandleFrame(frame);
  }
}

void Unit::HandleFrame(const Bytes &frame) {
  uint8_t own[2];
  EncodeAddressField(model().address, own);
  const bool broadcast =
      frame[1] == BROADCAST_ADDRESS_FIELD[0] && frame[2] == BROADCAST_ADDRESS_FIELD[1];
  if (!broadcast && (frame[1] != own[0] || frame[2] != own[1])) return; // another unit's
  const size_t n = frame.size();
  pending_reply_.reset();
  pending_address_change_ = false;
  if (frame[n - 2] != ETX || CalcBcc(frame.data(), n - 1) != frame[n - 1]) {
    Send({NAK, own[0], own[1]});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = Fault{};
    if (!faults_.empty()) {
      current_ = faults_.front();
      faults_.pop_front();
    }
  }
  const Fault &f = current_;
  if (f.hang_up == Fault::HangUp::OnCommand) return DoHangUp();
  if (f.ack == Fault::Ack::Silent) return;
  if (!Sleep(f.ack_delay_ms)) return;
  if (f.ack == Fault::Ack::Nak) {
    Send({NAK, own[0], own[1]});
    return;
  }

  const Bytes text(frame.begin() + 5, frame.end() - 2);
  Bytes reply = BuildReply(text, pending_address_change_, pending_new_address_);
  Bytes ack = {ACK, own[0], own[1]};
  ack.insert(ack.end(), f.junk_after_ack.begin(), f.junk_after_ack.end());
  Send(ack);
  ++exchanges_;
  if (f.hang_up == Fault::HangUp::AfterAck) return DoHangUp();
  pending_echo_ = {own[0], own[1]};
  pending_reply_ = reply;
}

Bytes Unit::BuildReply(const Bytes &text, bool &change_address, uint8_t &new_address) {
  const Fault &f = current_;
  if (f.raw_reply) return *f.raw_reply;

  uint8_t status = kPositiveStatus;
  uint8_t code = 0;
  Bytes data;
  const uint8_t c1 = text[0], c2 = text[1], p = text.size() > 2 ? text[2] : 0;
  change_address = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Model m = model_;
    auto fail = [&](uint8_t c) {
      status = kNegativeStatus;
      code = c;
    };
    const auto cmd = [&](char a, char b) { return c1 == a && c2 == b; };
    if (cmd('C', 'P') || cmd('D', 'C')) {
      const bool path_has_card = m.card == CardPosition::Front || m.card == CardPosition::Inside;
      if (!m.enabled)
        fail(kCodeDisabled);
      else if (p != '0' && p != '1')
        fail(kCodeBadParam);
      else if (cmd('C', 'P') && p == '1') { // capture into the bin
        if (!path_has_card)
          fail(kCodeNoCard);
        else {
          m.card = CardPosition::Captured;
          ++m.captured_count;
        }
      } else if (cmd('C', 'P')) { // take a card at the front in
        if (m.card != CardPosition::Front)
          fail(kCodeNoCard);
        else
          m.card = CardPosition::Inside;
      } else if (p == '0') { // eject to the front and hold it there
        if (!path_has_card)
          fail(kCodeNoCard);
        else
          m.card = CardPosition::Front;
      } else { // eject out
        if (!path_has_card)
          fail(kCodeNoCard);
        else
          m.card = CardPosition::None;
      }
    } else if (cmd('E', 'N')) {
      if (p == '0' || p == '1')
        m.enabled = p == '1';
      else
        fail(kCodeBadParam);
    } else if (cmd('S', 'T')) {
      m.auto_eject_time = p;
    } else if (cmd('S', 'P')) {
      m.termination_pos = p;
    } else if (cmd('S', 'B')) {
      if (p >= '0' && p <= '5')
        m.rate_digit = p;
      else
        fail(kCodeBadParam);
    } else if (cmd('A', 'P')) {
      const auto s = StateBytes(m);
      data.assign(s.begin(), s.end());
    } else if (cmd('R', 'S')) {
      data.assign(kIdentification, kIdentification + 16);
    } else if (cmd('G', 'A')) {
      uint8_t field[2];
      EncodeAddressField(m.address, field);
      data.assign(field, field + 2);
    } else if ((cmd('S', 'A') && text.size() == 5) || (cmd('D', 'I') && text.size() == 7)) {
      const uint8_t a = DecodeAddressField(text[3], text[4]);
      if (!IsDigit(text[3]) || !IsDigit(text[4]) || a > 15)
        fail(kCodeBadParam);
      else {
        change_address = true;
        new_address = a;
        if (c1 == 'D') {
          m.init_params[0] = text[5];
          m.init_params[1] = text[6];
        }
      }
    } else {
      fail(kCodeUnknown);
    }
    if (f.negative_code) {
      status = kNegativeStatus;
      code = *f.negative_code;
      change_address = false;
      data.clear();
    } else if (status == kPositiveStatus) {
      model_ = m;
    } else {
      data.clear();
    }
  }
  if (status != kPositiveStatus) {
    change_address = false;
    // The address change answers with its code one byte later.
    if (c1 == 'S' && c2 == 'A') data.push_back('0');
    data.push_back(code);
  }

  Bytes body = {status, c1, c2, p};
  body.insert(body.end(), data.begin(), data.end());
  uint8_t own[2];
  EncodeAddressField(model().address, own);
  Bytes reply = {STX, own[0], own[1], static_cast<uint8_t>('0' + body.size() / 10),
                 static_cast<uint8_t>('0' + body.size() % 10)};
  reply.insert(reply.end(), body.begin(), body.end());
  reply.push_back(ETX);
  if (f.length_digits) {
    reply[3] = (*f.length_digits)[0];
    reply[4] = (*f.length_digits)[1];
  }
  if (f.echo_letter) reply[6] = *f.echo_letter;
  uint8_t bcc = CalcBcc(reply.data(), reply.size());
  if (f.bad_bcc) bcc ^= 0xFF;
  reply.push_back(bcc);
  if (f.truncate > 0)
    reply.resize(reply.size() > static_cast<size_t>(f.truncate) ? reply.size() - f.truncate : 0);
  reply.insert(reply.end(), static_cast<size_t>(f.surplus), 0x55);
  return reply;
}

} // namespace kavro::sim
