// A simulated card unit serving the line protocol on a pseudo-terminal (or a
// real serial device), with a small model of the unit and scripted faults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::sim {

using Bytes = std::vector<uint8_t>;

// Where the card is. The values are the first state byte.
enum class CardPosition : uint8_t { None = '0', Front = '1', Inside = '2', Captured = '3' };

// Code bytes of the simulator's negative replies.
constexpr uint8_t kNegativeStatus = 'N';
constexpr uint8_t kCodeDisabled = 'D'; // 0x44: card command while disabled
constexpr uint8_t kCodeNoCard = 'E';   // 0x45: no card where the command needs one
constexpr uint8_t kCodeBadParam = 'X'; // 0x58: parameter byte out of range
constexpr uint8_t kCodeUnknown = 'U';  // 0x55: unknown command letters

// Identification sent in a positive reset reply: 16 bytes.
constexpr char kIdentification[] = "KAVRO-SIM  V1.00";

struct Model {
  uint8_t address = 0;      // 0 to 15
  uint8_t rate_digit = '3'; // '0' to '5' (1200 to 38400 baud)
  bool enabled = false;
  uint8_t auto_eject_time = '0';
  uint8_t termination_pos = '0';
  CardPosition card = CardPosition::Front;
  uint8_t captured_count = 0;
  uint8_t init_params[2] = {0, 0};
};

// The six state bytes the unit reports for its model.
std::array<uint8_t, 6> StateBytes(const Model &m);

// What to do differently in one exchange. A default Fault is a normal exchange.
struct Fault {
  enum class Ack { Normal, Nak, Silent } ack = Ack::Normal;
  enum class HangUp { Never, OnCommand, AfterAck, AfterEnq } hang_up = HangUp::Never;
  int ack_delay_ms = 0;
  int reply_delay_ms = 0;
  Bytes junk_after_ack;
  bool bad_bcc = false;
  std::optional<uint8_t> echo_letter;
  int surplus = 0;  // extra bytes after the reply frame
  int truncate = 0; // bytes left off the end of the reply frame
  std::optional<std::array<uint8_t, 2>> length_digits;
  std::optional<Bytes> raw_reply; // sent instead of the reply frame
  std::optional<uint8_t> negative_code;
};

// Parses a fault description such as "nak", "ack-delay=300 junk=4142" or
// "raw=02303030340350410322". Returns false with a message on bad text.
bool ParseFault(const std::string &text, Fault &fault, std::string &error);
// Words the parser takes, one line each with its meaning.
const char *FaultHelp();

struct Options {
  Model model;
  // Send at the pace of this line rate (10 bits a byte); 0 sends at once.
  uint32_t pace_baud = 0;
  // Called from the serving thread with every chunk received (true) or sent.
  std::function<void(bool received, const Bytes &bytes)> monitor;
};

class Unit {
public:
  // A unit on a new pseudo-terminal; nullptr (with errno) on failure.
  static std::unique_ptr<Unit> OnPty(const Options &options);
  // A unit serving an existing serial device, put into raw 8N1 at the
  // model's rate.
  static std::unique_ptr<Unit> OnDevice(const std::string &device, const Options &options,
                                        std::string &error);
  ~Unit();
  Unit(const Unit &) = delete;
  Unit &operator=(const Unit &) = delete;

  // The path the host opens: the pty's slave, or the device.
  const std::string &path() const { return path_; }

  // Faults for the next exchanges, one per exchange, in order.
  void QueueFault(const Fault &fault);
  size_t PendingFaults() const;

  Model model() const;
  void SetModel(const Model &model);

  // Every byte received and sent since the start (or the last ClearRecord).
  Bytes Received() const;
  Bytes Sent() const;
  void ClearRecord();
  // Exchanges answered with an ACK so far.
  int Exchanges() const { return exchanges_.load(); }
  bool HungUp() const { return hung_up_.load(); }

  // Ends the serving thread; also done by the destructor.
  void Stop();

private:
  Unit(int fd, int slave_fd, std::string path, const Options &options);
  void Serve();
  void Process();
  void HandleFrame(const Bytes &frame);
  void Send(const Bytes &bytes);
  bool Sleep(int ms); // false when stopped meanwhile
  void DoHangUp();
  Bytes BuildReply(const Bytes &text, bool &change_address, uint8_t &new_address);

  int fd_;
  int slave_fd_;
  int stop_fd_;
  std::string path_;
  uint32_t pace_baud_;
  std::function<void(bool, const Bytes &)> monitor_;
  mutable std::mutex mutex_;
  Model model_;
  std::deque<Fault> faults_;
  Bytes received_, sent_;
  Bytes inbox_;
  // Set after an ACK: the reply waiting for the matching ENQ.
  std::optional<Bytes> pending_reply_;
  std::array<uint8_t, 2> pending_echo_{};
  Fault current_;
  bool pending_address_change_ = false;
  uint8_t pending_new_address_ = 0;
  std::atomic<int> exchanges_{0};
  std::atomic<bool> hung_up_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace kavro::sim
