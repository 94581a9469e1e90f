// A raw pseudo-terminal pair: the test plays the unit on the master side,
// the library opens the slave by its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct PtyPair {
  PtyPair();
  ~PtyPair();
  void CloseMaster();
  void Write(const std::vector<uint8_t> &bytes) const;
  // Reads exactly n bytes from the master, or what came within timeout_ms.
  std::vector<uint8_t> Read(size_t n, int timeout_ms = 2000) const;

  int master = -1;
  int slave = -1; // kept open so the line stays up while the library is closed
  std::string path;
};

inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}
