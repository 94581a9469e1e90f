/*
 * Keeps the list of ports that an interrupt must close, and the flags that tell whether an
 * interrupt ends the tool or is only noted. One mutex orders RegisterPort, ClosePort and
 * EndOnInterrupt, while the flags are atomics because the interrupt's thread and the command's
 * thread share them.
 */
#include "guard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"

namespace kavro::tool {

namespace {

std::mutex g_port_mutex;
std::vector<HANDLE> g_ports;
// -1 means unset: EndOnInterrupt then exits with the status passed to it, while a stored 0 counts.
std::atomic<int> g_interrupt_status{-1};
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_soft{false};

} // namespace

void EndOnInterrupt(int status) {
  g_interrupted = true;
  // Held until exit: no other thread can close a port a second time.
  g_port_mutex.lock();
  for (HANDLE port : g_ports)
    Kavro_CommClose(port);
  static const char kMessage[] = "\nkavro: interrupted, port closed\n";
  WriteErrorDirect(kMessage, sizeof kMessage - 1);
  const int own = g_interrupt_status.load();
  std::_Exit(own >= 0 ? own : status);
}

bool FlushOutput() {
  std::cout.flush();
  errno = 0;
  const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good();
  // An error left on the stream by an earlier write may set no errno now; EIO gives the caller a
  // reason to print.
  if (!ok && errno == 0) errno = EIO;
  return ok;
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

void SetSoftInterrupt(bool on) { g_soft = on; }

bool TakeSoftInterrupt(int status) {
  // Only 130, Ctrl-C, can be soft; 143 ends the tool even in soft mode.
  if (status != 128 + 2 || !g_soft.load()) return false;
  g_interrupted = true;
  return true;
}

void ClearInterrupt() { g_interrupted = false; }

bool Interrupted() { return g_interrupted.load(); }

void AwaitInterruptExit() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace kavro::tool
