// kavro-sim: a simulated card unit on a pseudo-terminal or a serial device.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_line.h"
#include "port/rate_text.h"
#include "protocol/frame.h"
#include "protocol/hex_text.h"
#include "protocol/trace_lines.h"
#include "unit.h"

namespace {

// Bounds on a script: a fault line is a few dozen bytes, a script a few
// hundred lines; anything far beyond is not a script (/dev/zero, a binary).
constexpr size_t kMaxScriptLine = 4096;
constexpr int kMaxScriptLines = 100000;
constexpr size_t kMaxScriptBytes = 1 << 20;

bool ReadScript(const std::string &path, std::vector<kavro::sim::Fault> &faults,
                std::string &error) {
  std::ifstream in(path, std::ios::binary);
  struct stat st;
  if (!in || stat(path.c_str(), &st) != 0) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": is a directory";
    return false;
  }
  std::string line;
  int number = 0;
  size_t total = 0;
  for (;;) {
    line.clear();
    bool ended = false;
    for (char c; in.get(c);) {
      if (++total > kMaxScriptBytes) {
        error = path + ": larger than " + std::to_string(kMaxScriptBytes) + " bytes";
        return false;
      }
      if (c == '\n') {
        ended = true;
        break;
      }
      if (line.size() == kMaxScriptLine) {
        error = path + ":" + std::to_string(number + 1) + ": line longer than " +
                std::to_string(kMaxScriptLine) + " bytes";
        return false;
      }
      line += c;
    }
    if (!ended && line.empty()) return true;
    if (++number > kMaxScriptLines) {
      error = path + ": more than " + std::to_string(kMaxScriptLines) + " lines";
      return false;
    }
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    kavro::sim::Fault f;
    if (!kavro::sim::ParseFault(line, f, error)) {
      error = path + ":" + std::to_string(number) + ": " + error;
      return false;
    }
    faults.push_back(f);
  }
}

// "ADDR[:OPTION,...]" with the options rate=BAUD, card=WHERE, enabled and
// disabled; what is not given comes from `base`.
bool ParseUnit(const std::string &text, const kavro::sim::Model &base, kavro::sim::Model &unit,
               std::string &error) {
  unit = base;
  const size_t colon = text.find(':');
  const std::string addr = text.substr(0, colon);
  if (addr.empty() || addr.size() > 2 ||
      addr.find_first_not_of("0123456789") != std::string::npos || std::stoi(addr) > 15) {
    error = "--unit " + text + ": the address must be 0 to 15";
    return false;
  }
  unit.address = static_cast<uint8_t>(std::stoi(addr));
  std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string opt = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const size_t eq = opt.find('=');
    const std::string key = opt.substr(0, eq),
                      value = eq == std::string::npos ? "" : opt.substr(eq + 1);
    const kavro::port::SupportedRate *rate = kavro::port::ParseRateText(value);
    if (key == "rate" && rate) {
      unit.rate_digit = rate->digit;
    } else if (key == "card" && kavro::sim::ParseCardPosition(value)) {
      unit.card = *kavro::sim::ParseCardPosition(value);
    } else if (opt == "enabled" || opt == "disabled") {
      unit.enabled = opt == "enabled";
    } else {
      error = "--unit " + text + ": unknown option '" + opt +
              "' (rate=BAUD, card=WHERE, enabled, disabled)";
      return false;
    }
  }
  return true;
}

// The link names a path the user chose: only a symbolic link there (a stale
// one from an earlier run) is ever replaced, and the replacement is atomic.
// Anything else stays as it is, and the program stops.
bool MakeLink(const std::string &link, const std::string &target, std::string &error) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    struct stat st;
    if (lstat(link.c_str(), &st) != 0) {
      if (errno != ENOENT) break;
      // symlink(2) never replaces: a path that appeared meanwhile fails with EEXIST.
      if (symlink(target.c_str(), link.c_str()) == 0) return true;
      if (errno == EEXIST) continue;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      error = link + ": exists and is not a symbolic link (" +
              (S_ISREG(st.st_mode)    ? "a regular file"
               : S_ISDIR(st.st_mode)  ? "a directory"
               : S_ISFIFO(st.st_mode) ? "a FIFO"
               : S_ISSOCK(st.st_mode) ? "a socket"
                                      : "a device") +
              "); left as it is";
      return false;
    }
    // The new link under a temporary name beside the old one, then swapped
    // with it in one step; what was swapped out is removed only if it is a
    // symbolic link, otherwise it is swapped back.
    const size_t slash = link.rfind('/');
    const std::string temp = (slash == std::string::npos ? "" : link.substr(0, slash + 1)) +
                             ".kavro-sim-link." + std::to_string(getpid()) + "." +
                             std::to_string(attempt);
    if (symlink(target.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue; // not ours: another name
      break;
    }
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat old;
      if (lstat(temp.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) {
        unlink(temp.c_str());
        return true;
      }
      // Something else took the path meanwhile: give it its place back.
      (void)renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      unlink(temp.c_str());
      continue;
    }
    if (errno != EINVAL && errno != ENOSYS) {
      const int saved = errno;
      unlink(temp.c_str());
      errno = saved;
      break;
    }
    // No atomic swap on this file system: check again right before the rename.
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        rename(temp.c_str(), link.c_str()) == 0)
      return true;
    unlink(temp.c_str());
  }
  error = link + ": " + std::strerror(errno ? errno : EEXIST);
  return false;
}

const char *Where(kavro::sim::CardPosition card) {
  using kavro::sim::CardPosition;
  return card == CardPosition::Front ? "at the front" : "inside";
}

// What a person does at the slots: SIGUSR1 puts a card in, SIGUSR2 takes the
// one waiting at the front. `slots` are unit indexes; verbose says what
// happened at each, also when nothing could.
void AtSlots(kavro::sim::Unit &unit, const std::vector<size_t> &slots, bool put, bool verbose) {
  using namespace kavro::sim;
  for (size_t index : slots) {
    CardPosition card;
    const bool changed = unit.AtSlot(index, put ? PutCardInSlot : TakeCardFromSlot, card);
    if (!verbose) continue;
    std::string what = put ? "card put in the slot" : "card taken from the slot";
    if (!changed)
      what = put ? std::string("no card put in the slot: a card is ") + Where(card)
                 : "no card taken: none at the slot";
    // One write a line, so it does not mix with the traffic lines.
    std::cerr << "kavro-sim: unit " + std::to_string(unit.models()[index].address) + ": " + what +
                     "\n"
              << std::flush;
  }
}

// Removes the link only while it still is ours: a symbolic link to target.
void RemoveLink(const std::string &link, const std::string &target) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && std::string(buf, n) == target)
    unlink(link.c_str());
}

} // namespace

int main(int argc, char **argv) {
  using namespace kavro::sim;
  CLI::App app{"Simulated card capture and eject unit. Serves the unit's side of the line "
               "protocol on a new pseudo-terminal (or on a serial device) until interrupted; "
               "prints the path for the host to open. SIGUSR1 is a person putting a card in "
               "the slot (when the unit holds none), SIGUSR2 a person taking the card waiting "
               "at the front."};
  std::string link, device, card = "front", script;
  int address = 0;
  bool enabled = false, quiet = false;
  uint32_t pace = 0;
  std::vector<std::string> fault_texts;
  // An empty path would read as the option not given.
  const CLI::Validator given = kavro::cli::NotEmpty();
  app.add_option("-l,--link", link, "also make this symbolic link to the pseudo-terminal")
      ->check(given);
  app.add_option("-p,--port", device,
                 "serve this serial device instead (a null-modem link to the host)")
      ->check(given);
  app.add_option("-a,--address", address, "the unit's address")->check(CLI::Range(0, 15));
  app.add_option("-c,--card", card, "where the card starts: none, front, inside")
      ->check(CLI::IsMember({"none", "front", "inside"}));
  app.add_flag("-e,--enabled", enabled, "start enabled (otherwise the host must enable it)");
  app.add_option("--pace", pace, "send at the pace of this line rate, e.g. 9600");
  app.add_option("-f,--fault", fault_texts,
                 "fault for the next exchange, repeatable, in order; see --fault-help");
  std::vector<std::string> unit_texts;
  app.add_option("-u,--unit", unit_texts,
                 "a unit on the line, ADDR[:rate=BAUD,card=WHERE,enabled,disabled]; repeat for "
                 "several units on one line, each at its own rate (instead of -a)");
  std::vector<int> slot_addresses;
  app.add_option("--slot", slot_addresses,
                 "the unit whose slot SIGUSR1 and SIGUSR2 act on, by its address at the start; "
                 "repeat for several (default: the first unit)")
      ->check(CLI::Range(0, 15));
  app.add_option("-s,--script", script, "file of faults, one exchange a line (# comments)")
      ->check(given);
  bool fault_help = false;
  app.add_flag("--fault-help", fault_help, "list the fault words");
  app.add_flag("-q,--quiet", quiet, "print only the path");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "print every byte received and sent, in hex, on stderr");
  kavro::cli::SetConventions(app, "kavro-sim");
  if (const std::optional<int> status = kavro::cli::Parse(app, argc, argv)) return *status;
  if (fault_help) {
    std::cout << FaultHelp();
    return 0;
  }

  std::vector<Fault> faults;
  std::string error;
  for (const std::string &t : fault_texts) {
    Fault f;
    if (!ParseFault(t, f, error)) {
      return kavro::cli::UsageError(app, error);
    }
    faults.push_back(f);
  }
  if (!script.empty() && !ReadScript(script, faults, error)) {
    return kavro::cli::UsageError(app, error);
  }

  Options options;
  options.model.address = static_cast<uint8_t>(address);
  options.model.enabled = enabled;
  options.model.card = card == "none"     ? CardPosition::None
                       : card == "inside" ? CardPosition::Inside
                                          : CardPosition::Front;
  options.pace_baud = pace;
  for (size_t i = 0; i < unit_texts.size(); ++i) {
    Model unit;
    if (!ParseUnit(unit_texts[i], options.model, unit, error)) {
      return kavro::cli::UsageError(app, error);
    }
    for (const Model &other : options.more_units)
      if (other.address == unit.address) error = "two units at address " + unit_texts[i];
    if (i > 0 && options.model.address == unit.address)
      error = "two units at address " + unit_texts[i];
    if (!error.empty()) {
      return kavro::cli::UsageError(app, error);
    }
    (i == 0 ? options.model : options.more_units.emplace_back()) = unit;
  }
  std::vector<size_t> slots;
  for (int a : slot_addresses) {
    size_t index = 0;
    while (index <= options.more_units.size() &&
           (index == 0 ? options.model : options.more_units[index - 1]).address != a)
      ++index;
    if (index > options.more_units.size())
      return kavro::cli::UsageError(app, "--slot " + std::to_string(a) + ": no unit at address " +
                                             std::to_string(a));
    if (std::find(slots.begin(), slots.end(), index) == slots.end()) slots.push_back(index);
  }
  if (slots.empty()) slots.push_back(0);
  // Several units: each hears only a host at its own rate and answers at its pace.
  options.pace_units = !unit_texts.empty();
  if (verbose) {
    // Each line with the time the bytes came or went and the time since
    // the command began (the read that brought its STX).
    options.monitor = [](bool received, const Bytes &bytes) {
      static std::mutex mutex;
      static std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
      const std::lock_guard<std::mutex> lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      if (received && !bytes.empty() && bytes[0] == kavro::protocol::STX) began = now;
      std::cerr << kavro::protocol::StampedLine(std::chrono::system_clock::now(), now - began,
                                                std::string(received ? "rx: " : "tx: ") +
                                                    kavro::hex::Format(bytes)) +
                       "\n"
                << std::flush;
    };
  }
  // The signals are read from a signalfd in the loop below, never in a
  // handler; blocked before the serving thread starts, so it inherits the
  // mask and none of them lands there.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
    sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    std::cerr << "kavro-sim: signalfd: " << std::strerror(errno) << "\n";
    return 2;
  }
  std::unique_ptr<Unit> unit =
      device.empty() ? Unit::OnPty(options) : Unit::OnDevice(device, options, error);
  if (!unit) {
    std::cerr << "kavro-sim: "
              << (device.empty() ? std::string("cannot open a pseudo-terminal") : error) << "\n";
    return 2;
  }
  for (const Fault &f : faults)
    unit->QueueFault(f);
  if (!link.empty() && !MakeLink(link, unit->path(), error)) {
    std::cerr << "kavro-sim: " << error << "\n";
    return 2;
  }
  std::cout << (link.empty() ? unit->path() : link) << std::endl;
  if (!quiet)
    std::cerr << "kavro-sim: "
              << (unit_texts.size() > 1
                      ? std::to_string(unit_texts.size()) + " units"
                      : "unit at address " + std::to_string(unit->model().address))
              << " on " << unit->path() << " (pid " << getpid() << ")"
              << (faults.empty() ? "" : ", " + std::to_string(faults.size()) + " faults queued")
              << "; Ctrl-C to stop\n";
  bool stop = false;
  while (!stop && !unit->HungUp()) {
    // A timeout, to notice a scripted hang-up.
    pollfd p{signal_fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    signalfd_siginfo info;
    while (!stop && read(signal_fd, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGUSR1 || info.ssi_signo == SIGUSR2)
        AtSlots(*unit, slots, info.ssi_signo == SIGUSR1, verbose);
      else
        stop = true;
    }
  }
  if (unit->HungUp() && !quiet) std::cerr << "kavro-sim: line hung up as scripted\n";
  unit->Stop();
  if (!link.empty()) RemoveLink(link, unit->path());
  return 0;
}
