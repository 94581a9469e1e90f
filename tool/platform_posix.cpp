#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "guard.h"
#include "port/rate_text.h"
#include "protocol/trace_lines.h"
#include "session.h"
#include "unit.h"

namespace kavro::tool {

const char *const kPortHelp = "serial device of the unit, e.g. /dev/ttyUSB0";
const char *const kSimFaultHelp = "fault for the built-in simulated unit's next exchange "
                                  "(repeatable); 'kavro-sim --fault-help' lists them";
const char *const kAllPortsHelp = "also UART slots without hardware and pseudo-terminals";
const char *const kNoPortHelp = "Without --port it runs against a built-in simulated unit.";

namespace {

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void WaitForInterrupt() {
  const sigset_t set = InterruptSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || TakeSoftInterrupt(128 + sig)) continue;
    EndOnInterrupt(128 + sig);
  }
}

} // namespace

bool GuardStandardDescriptors() {
  bool out_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) out_open = false;
    // open gives the lowest free descriptor: this one.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  // A reader that went away shows as a write error, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return out_open;
}

void HandleInterrupts() {
  const sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitForInterrupt).detach();
}

struct BuiltInUnit {
  std::unique_ptr<sim::Unit> unit;
};

void BuiltInUnitDeleter::operator()(BuiltInUnit *unit) const { delete unit; }

BuiltInUnitPtr StartBuiltInUnit(const Settings &s, uint8_t address, uint32_t baud, bool demo,
                                std::string &path) {
  sim::Options o;
  o.model.address = address;
  o.model.enabled = !demo; // the demo shows the enable command at work
  // The unit hears only its own rate: it runs at the rate the port opens at.
  o.model.rate_digit = port::FindSupportedRate(baud ? baud : port::kDefaultBaud)->digit;
  if (demo) o.pace_baud = 9600; // as fast as a real unit at 9600 baud
  BuiltInUnitPtr built(new BuiltInUnit{sim::Unit::OnPty(o)});
  if (!built->unit) throw OpenError("cannot start the simulated unit: no pseudo-terminal");
  for (const std::string &t : s.sim_faults) {
    sim::Fault f;
    std::string error;
    if (!sim::ParseFault(t, f, error)) throw UsageError{"--sim-fault: " + error};
    built->unit->QueueFault(f);
  }
  path = built->unit->path();
  std::cerr << "kavro: no --port given: using the built-in simulated unit on " << path << "\n";
  return built;
}

std::string OpenFailureText(const std::string &path) {
  const int err = errno;
  std::string why = path + ": ";
  switch (err) {
  case EACCES:
    return why + std::strerror(err) +
           " (serial devices usually belong to the dialout group: "
           "sudo usermod -aG dialout $USER, then log in again)";
  case ENOENT: return why + std::strerror(err) + " (see 'kavro ports' for the devices present)";
  case EBUSY:
  case EWOULDBLOCK: return why + "busy: another program holds the port";
  case ENOTTY: return why + "not a serial device";
  case 0: return why + "the port could not be configured";
  default: return why + std::strerror(err);
  }
}

std::string LineIdentity(const std::string &path) {
  // The device node goes with its device (an unplugged adapter, a
  // pseudo-terminal whose other side closed, a link its simulator removed).
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string();
  return std::to_string(static_cast<unsigned long long>(st.st_rdev));
}

void ClearOpenFailure() { errno = 0; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO); }

std::string LocalTimeOfDay() { return protocol::ClockText(std::chrono::system_clock::now()); }

void WriteErrorDirect(const char *text, size_t size) { (void)!write(STDERR_FILENO, text, size); }

} // namespace kavro::tool
