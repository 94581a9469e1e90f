#include "guard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavro::tool {

namespace {

std::mutex g_port_mutex;
std::vector<HANDLE> g_ports;
std::atomic<int> g_interrupt_status{-1};
std::atomic<bool> g_interrupted{false};

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void WaitForInterrupt() {
  const sigset_t set = InterruptSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  g_interrupted = true;
  // Held until exit: no other thread can close a port a second time.
  g_port_mutex.lock();
  for (HANDLE port : g_ports)
    Kavro_CommClose(port);
  static const char kMessage[] = "\nkavro: interrupted, port closed\n";
  (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  const int status = g_interrupt_status.load();
  _exit(status >= 0 ? status : 128 + sig);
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

bool FlushOutput() {
  std::cout.flush();
  errno = 0;
  const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good();
  if (!ok && errno == 0) errno = EIO;
  return ok;
}

void HandleInterrupts() {
  const sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitForInterrupt).detach();
}

void SetInterruptStatus(int status) { g_interrupt_status = status; }

void RegisterPort(HANDLE port) {
  std::lock_guard<std::mutex> lock(g_port_mutex);
  g_ports.push_back(port);
}

void ClosePort(HANDLE port) {
  std::lock_guard<std::mutex> lock(g_port_mutex);
  g_ports.erase(std::remove(g_ports.begin(), g_ports.end(), port), g_ports.end());
  Kavro_CommClose(port);
}

bool Interrupted() { return g_interrupted.load(); }

void AwaitInterruptExit() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace kavro::tool
