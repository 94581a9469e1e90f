// A simulated line with one or more card units serving the line protocol on
// a pseudo-terminal (or a real serial device), with scripted faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "fault.h"
#include "model.h"

namespace kavro::sim {

struct Options {
  Model model; // the unit; with more_units, the first unit on the line
  // Further units on the same line, each with its own address, state and
  // rate. A frame to the broadcast field is answered by the lowest address.
  std::vector<Model> more_units;
  // Send at the pace of this line rate (10 bits a byte); 0 sends at once.
  uint32_t pace_baud = 0;
  // Each unit sends at the pace of its own rate. Whether or not, every unit
  // hears only a host whose line runs at its own rate: at another rate it
  // sees garbage and stays silent, as a real unit would.
  bool pace_units = false;
  // Called from the serving thread with every chunk received (true) or sent.
  std::function<void(bool received, const Bytes &bytes)> monitor;
};

class Unit {
public:
  // A line on a new pseudo-terminal; nullptr (with errno) on failure.
  static std::unique_ptr<Unit> OnPty(const Options &options);
  // A line on an existing serial device, put into raw 8N1 at the first
  // unit's rate.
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

  // The first unit's model.
  Model model() const;
  void SetModel(const Model &model);
  // Every unit's model, in the order given.
  std::vector<Model> models() const;
  // Applies what a person does at the slot of unit `index` (in the order
  // given) to its model, between exchanges: a reply is built from the model
  // at its ACK, so an exchange in progress is answered as it began. Returns
  // whether the model changed; the card's position afterwards in `card`.
  bool AtSlot(size_t index, bool (*action)(Model &), CardPosition &card);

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
  // The units that hear this frame, lowest address first.
  std::vector<size_t> Listeners(const Bytes &frame) const;
  // Whether the host's line runs at this unit's rate.
  bool HearsHost(size_t unit) const;
  // After a rate change's reply: the unit runs at the new rate.
  void SwitchRate(size_t unit, uint8_t digit);
  void Acknowledge(size_t unit, const Bytes &frame);
  void Collide(const std::vector<size_t> &units);
  // The reply frame of this unit, its model changed by a positive answer;
  // new_address and new_rate are set by an address or rate change, which
  // take effect once the reply is out.
  Bytes Reply(size_t unit, const Bytes &text, std::optional<uint8_t> &new_address,
              std::optional<uint8_t> &new_rate);
  void Send(const Bytes &bytes, uint32_t pace_baud);
  uint32_t PaceFor(size_t unit) const;
  speed_t HostSpeed() const;
  bool Sleep(int ms); // false when stopped meanwhile
  void DoHangUp();

  int fd_;
  int slave_fd_;
  int stop_fd_;
  std::string path_;
  uint32_t pace_baud_;
  bool pace_units_;
  std::function<void(bool, const Bytes &)> monitor_;
  mutable std::mutex mutex_;
  std::vector<Model> models_;
  std::deque<Fault> faults_;
  Bytes received_, sent_;
  Bytes inbox_;
  // Set after an ACK: the unit whose reply waits for the matching ENQ.
  struct Pending {
    size_t unit;
    Bytes reply;
    uint8_t echo[2];
    std::optional<uint8_t> new_address;
    std::optional<uint8_t> new_rate;
  };
  std::optional<Pending> pending_;
  Fault current_;
  std::atomic<int> exchanges_{0};
  std::atomic<bool> hung_up_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace kavro::sim
