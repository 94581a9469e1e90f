// The line: reads what the host sends, finds the frames, and lets the units
// the frames are for answer them, with the fault of the exchange applied.
#include "unit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "port/supported_rates.h"
#include "protocol/frame.h"

namespace kavro::sim {

using namespace kavro::protocol;

namespace {

// An unknown digit falls back to the default rate. SB refuses such digits, so one can only come
// from the models the user of the class supplies.
uint32_t BaudForDigit(uint8_t digit) {
  const port::SupportedRate *r = port::FindRateByDigit(digit);
  return r ? r->baud : port::kDefaultBaud;
}

// glibc's cfsetspeed takes the rate as a number as well as a B constant.
speed_t SpeedCode(uint32_t baud) {
  // The scratch termios turns the baud number into the form cfgetospeed returns, so that HearsHost
  // can compare the two with ==.
  termios t{};
  if (cfsetspeed(&t, baud) != 0) return B0;
  return cfgetospeed(&t);
}

void MakeRaw(int fd, uint32_t baud) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  // CLOCAL ignores the modem control lines and CREAD turns the receiver on. Without hardware flow
  // control a host that never raises RTS cannot block the sending side.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  // A read waits for at least one byte and then returns what is there, with no timer between
  // bytes.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  (void)cfsetspeed(&t, baud);
  tcsetattr(fd, TCSANOW, &t);
}

void SetCloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

std::vector<Model> UnitsOf(const Options &o) {
  std::vector<Model> units = {o.model};
  units.insert(units.end(), o.more_units.begin(), o.more_units.end());
  return units;
}

} // namespace

Unit::Unit(int fd, int slave_fd, std::string path, const Options &options)
    : fd_(fd), slave_fd_(slave_fd), stop_fd_(eventfd(0, EFD_CLOEXEC)), path_(std::move(path)),
      pace_baud_(options.pace_baud), pace_units_(options.pace_units), monitor_(options.monitor),
      models_(UnitsOf(options)) {
  // The thread starts in the body, when all members are initialised, because Serve uses them at
  // once.
  thread_ = std::thread([this] { Serve(); });
}

std::unique_ptr<Unit> Unit::OnPty(const Options &options) {
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return nullptr;
  SetCloexec(master);
  SetCloexec(slave);
  // Raw at once, so no line discipline ever eats or translates a byte.
  MakeRaw(slave, BaudForDigit(options.model.rate_digit));
  // The slave stays open here for the life of the line: the master then sees no hang-up when a
  // host closes its end, and HostSpeed can read the settings the host made.
  return std::unique_ptr<Unit>(new Unit(master, slave, name, options));
}

std::unique_ptr<Unit> Unit::OnDevice(const std::string &device, const Options &options,
                                     std::string &error) {
  // Only a character device is opened: a regular file or FIFO the user
  // named is never opened for writing. O_NONBLOCK: no wait for carrier.
  struct stat st;
  // A failed stat goes on to open, whose errno then gives the message, for example for a path that
  // does not exist.
  if (stat(device.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) {
    error = device + ": not a serial device";
    return nullptr;
  }
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = device + ": " + std::strerror(errno);
    return nullptr;
  }
  // Some character devices, such as /dev/null, are no terminals and pass the first test, so this
  // one is needed too.
  if (!isatty(fd)) {
    close(fd);
    error = device + ": not a serial device";
    return nullptr;
  }
  MakeRaw(fd, BaudForDigit(options.model.rate_digit));
  // Non-blocking mode was only for the open. Send expects write to wait for room and gives up on
  // EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<Unit>(new Unit(fd, -1, device, options));
}

Unit::~Unit() {
  // The thread must have ended before the descriptors are closed, since it polls and writes them
  // without a lock.
  Stop();
  if (fd_ >= 0) close(fd_);
  if (slave_fd_ >= 0) close(slave_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void Unit::Stop() {
  stopping_ = true;
  const uint64_t one = 1;
  // The eventfd is never read back, so it stays readable: the poll in Serve, and each later Sleep
  // that would wait, ends at once.
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
  // A monitor callback runs on the serving thread and may call Stop; a thread cannot join itself,
  // so the join is left out there.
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
  return models_[0];
}

void Unit::SetModel(const Model &model) {
  std::lock_guard<std::mutex> lock(mutex_);
  models_[0] = model;
}

std::vector<Model> Unit::models() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return models_;
}

// `action` runs with the mutex held, so it must not call a method of this object that locks it. An
// index out of range leaves `card` as it was.
bool Unit::AtSlot(size_t index, bool (*action)(Model &), CardPosition &card) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= models_.size()) return false;
  const bool changed = action(models_[index]);
  card = models_[index].card;
  return changed;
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
  // Waiting on the stop event instead of sleeping lets Stop cut a long delay short; poll returns 0
  // only when the full time has passed.
  pollfd p{stop_fd_, POLLIN, 0};
  return poll(&p, 1, ms) == 0 && !stopping_;
}

// Takes the mutex when pace_units_ is set, and the mutex is not recursive, so callers must not
// hold it.
uint32_t Unit::PaceFor(size_t unit) const {
  if (!pace_units_) return pace_baud_;
  std::lock_guard<std::mutex> lock(mutex_);
  return BaudForDigit(models_[unit].rate_digit);
}

// The rate the host's side of the line runs at (the pty's settings are
// shared by both ends).
speed_t Unit::HostSpeed() const {
  termios t;
  const int fd = slave_fd_ >= 0 ? slave_fd_ : fd_;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return B0;
  return cfgetospeed(&t);
}

void Unit::Send(const Bytes &bytes, uint32_t pace_baud) {
  if (bytes.empty() || fd_ < 0) return;
  {
    // Recorded before the write, so a host that has read the bytes already finds them in Sent().
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
  }
  if (monitor_) monitor_(false, bytes);
  if (pace_baud == 0) {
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
  const long byte_ns = static_cast<long>(10'000'000'000LL / pace_baud);
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (uint8_t b : bytes) {
    // At 9600 baud byte_ns is 1,041,666. Each deadline is counted from the last deadline and not
    // from the current time, so slow writes or late wake-ups do not add up over a long frame.
    if (write(fd_, &b, 1) != 1 || stopping_) return;
    next.tv_nsec += byte_ns;
    // A loop, because below 10 baud one byte lasts longer than a second and several seconds may
    // have to be carried.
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
  // With -1 in place the destructor does not close the descriptors again, and the loop in Serve
  // ends.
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
    // Input is handled before the hang-up flags, so bytes that arrived ahead of a hang-up are
    // still read.
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.insert(received_.end(), buf, buf + n);
        }
        inbox_.insert(inbox_.end(), buf, buf + n);
        if (monitor_) monitor_(true, Bytes(buf, buf + n));
        // Process takes all complete frames out of inbox_ and leaves a partial one for the next
        // read, so it does not matter how the host's bytes are split into chunks.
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
    // Bytes ahead of an STX or ENQ cannot start a frame and are dropped.
    while (skip < inbox_.size() && inbox_[skip] != STX && inbox_[skip] != ENQ)
      ++skip;
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(skip));
    if (inbox_.empty()) return;

    if (inbox_[0] == ENQ) {
      if (inbox_.size() < kControlFrameSize) return;
      // The ENQ must repeat the address the unit acknowledged with, and the host must still be at
      // that unit's rate. Otherwise these bytes are dropped and pending_ stays, so a later correct
      // ENQ still gets the reply.
      const bool matches = pending_ && inbox_[1] == pending_->echo[0] &&
                           inbox_[2] == pending_->echo[1] && HearsHost(pending_->unit);
      inbox_.erase(inbox_.begin(), inbox_.begin() + kControlFrameSize);
      if (!matches) continue;
      if (current_.hang_up == Fault::HangUp::AfterEnq) return DoHangUp();
      if (!Sleep(current_.reply_delay_ms)) return;
      // Cleared before sending, so each reply goes out once; a repeated ENQ finds nothing pending.
      const Pending p = *pending_;
      pending_.reset();
      Send(p.reply, PaceFor(p.unit));
      if (p.new_address) {
        // Only now, after Send, does the unit take its new address. The lock ends with this block,
        // as SwitchRate takes it again.
        std::lock_guard<std::mutex> lock(mutex_);
        models_[p.unit].address = *p.new_address;
      }
      if (p.new_rate) SwitchRate(p.unit, *p.new_rate);
      continue;
    }

    if (inbox_.size() < kReplyHeaderSize) return;
    const int text_len = DecodeLength(inbox_[3], inbox_[4]);
    const size_t frame_len = static_cast<size_t>(text_len) + kCommandFrameOverhead;
    // The limits also protect the later steps: Apply and ReplyText need two command letters. Only
    // the STX is dropped, because a real frame may begin within the bytes that follow it.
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

bool Unit::HearsHost(size_t unit) const {
  const speed_t host = HostSpeed();
  std::lock_guard<std::mutex> lock(mutex_);
  return host == SpeedCode(BaudForDigit(models_[unit].rate_digit));
}

void Unit::SwitchRate(size_t unit, uint8_t digit) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    models_[unit].rate_digit = digit;
  }
  // A real device is the unit's own side of the line: it runs at the unit's
  // rate. A pseudo-terminal's rate is the host's setting and stays.
  if (slave_fd_ < 0 && fd_ >= 0) {
    // Waits until the reply has left the port; a change of speed before that would garble its last
    // bytes.
    tcdrain(fd_);
    MakeRaw(fd_, BaudForDigit(digit));
  }
}

std::vector<size_t> Unit::Listeners(const Bytes &frame) const {
  const bool broadcast =
      frame[1] == BROADCAST_ADDRESS_FIELD[0] && frame[2] == BROADCAST_ADDRESS_FIELD[1];
  std::vector<size_t> out;
  // The lock is taken per step because HearsHost locks the mutex itself. The number of units is
  // fixed at construction, so the loop bound needs no lock.
  for (size_t i = 0; i < models_.size(); ++i) {
    uint8_t own[2];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EncodeAddressField(models_[i].address, own);
    }
    if (!broadcast && (frame[1] != own[0] || frame[2] != own[1])) continue; // another unit's
    if (!HearsHost(i)) continue; // at another rate the frame is garbage to this unit
    out.push_back(i);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Lowest address first, since HandleFrame lets the front unit answer. Units with equal addresses
  // keep the order they were given in.
  std::stable_sort(out.begin(), out.end(),
                   [this](size_t a, size_t b) { return models_[a].address < models_[b].address; });
  return out;
}

void Unit::HandleFrame(const Bytes &frame) {
  const std::vector<size_t> units = Listeners(frame);
  if (units.empty()) return;
  // A new frame for a listening unit cancels the reply still waiting. A frame that no unit hears
  // returns above and leaves it alone.
  pending_.reset();
  const size_t n = frame.size();
  // The check byte covers everything before it, ETX included. A damaged frame gets a NAK and uses
  // up no queued fault.
  if (frame[n - 2] != ETX || CalcBcc(frame.data(), n - 1) != frame[n - 1]) {
    uint8_t own[2];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EncodeAddressField(models_[units.front()].address, own);
    }
    Send({NAK, own[0], own[1]}, PaceFor(units.front()));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // current_ stays in force until the next intact frame, so the ENQ that fetches the reply meets
    // the fault of its own exchange.
    current_ = Fault{};
    if (!faults_.empty()) {
      current_ = faults_.front();
      faults_.pop_front();
    }
  }
  // With a single listener a collision fault is used up and the frame is answered normally.
  if (current_.collision && units.size() > 1) return Collide(units);
  Acknowledge(units.front(), frame);
}

void Unit::Acknowledge(size_t unit, const Bytes &frame) {
  uint8_t own[2];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EncodeAddressField(models_[unit].address, own);
  }
  const uint32_t pace = PaceFor(unit);
  const Fault &f = current_;
  if (f.hang_up == Fault::HangUp::OnCommand) return DoHangUp();
  // Silence, like the NAK below, comes before Reply is called: the command is not carried out, and
  // a following ENQ finds nothing pending.
  if (f.ack == Fault::Ack::Silent) return;
  if (!Sleep(f.ack_delay_ms)) return;
  if (f.ack == Fault::Ack::Nak) {
    Send({NAK, own[0], own[1]}, pace);
    return;
  }

  // Cuts off the five header bytes and the closing ETX and check byte: a 10-byte frame leaves
  // bytes 5 to 7, such as CP1.
  const Bytes text(frame.begin() + 5, frame.end() - 2);
  Pending p{unit, {}, {own[0], own[1]}, std::nullopt, std::nullopt};
  // The command takes effect here, before the ACK is sent, so a host that has seen the ACK finds
  // the model changed, even if it never sends the ENQ. Address and rate wait in `p`.
  p.reply = Reply(unit, text, p.new_address, p.new_rate);
  Bytes ack = {ACK, own[0], own[1]};
  ack.insert(ack.end(), f.junk_after_ack.begin(), f.junk_after_ack.end());
  Send(ack, pace);
  ++exchanges_;
  if (f.hang_up == Fault::HangUp::AfterAck) return DoHangUp();
  pending_ = p;
}

void Unit::Collide(const std::vector<size_t> &units) {
  // Each unit's ACK frame goes out at the same moment: on the wire their
  // bytes mix, which no host can read as one frame.
  std::vector<Bytes> acks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t u : units) {
      uint8_t own[2];
      EncodeAddressField(models_[u].address, own);
      acks.push_back({ACK, own[0], own[1]});
    }
  }
  // Interleaved by position: two units with fields ab and cd give ACK ACK a c b d. No command is
  // applied and no reply becomes pending.
  Bytes mixed;
  for (size_t i = 0; i < kControlFrameSize; ++i)
    for (const Bytes &a : acks)
      mixed.push_back(a[i]);
  Send(mixed, PaceFor(units.front()));
}

Bytes Unit::Reply(size_t unit, const Bytes &text, std::optional<uint8_t> &new_address,
                  std::optional<uint8_t> &new_rate) {
  const Fault &f = current_;
  std::lock_guard<std::mutex> lock(mutex_);
  new_address.reset();
  new_rate.reset();
  // A raw reply goes out as it is and skips the model: the command has no effect.
  if (f.raw_reply) return *f.raw_reply;
  Model &m = models_[unit];
  // A card position set by the fault is in place before the command is judged, and it stays even
  // if the command is refused.
  if (f.card) m.card = *f.card;
  kavro::sim::Answer a = f.negative_code ? Refusal(m, *f.negative_code) : Apply(m, text);
  if (a.positive) {
    // The rate changes once the reply is out, at the old rate.
    if (a.after.rate_digit != m.rate_digit) new_rate = a.after.rate_digit;
    // The old digit is put back after the copy, because PaceFor and HearsHost read it until the
    // reply is out. Process then passes new_rate to SwitchRate.
    const uint8_t rate = m.rate_digit;
    m = a.after;
    m.rate_digit = rate;
    new_address = a.new_address;
  }
  uint8_t own[2];
  EncodeAddressField(m.address, own);
  const Bytes body = ReplyText(a, text);
  Bytes frame(body.size() + kReplyFrameOverhead);
  // The buffer has room for text and overhead; the returned length cuts it to the frame actually
  // built. Faults in the reply are applied last, to the finished frame.
  frame.resize(BuildReplyFrame(own, body.data(), body.size(), frame.data(), frame.size()));
  return ApplyToReply(f, frame);
}

} // namespace kavro::sim
