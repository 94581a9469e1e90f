/*
 * Makes a pseudo-terminal pair and moves bytes through its master end, throwing when the pair
 * cannot be opened or a write fails.
 */
#include "pty_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair() {
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Without raw mode the terminal would echo written bytes back to the master and hold input until
  // a newline.
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  path = name;
}

PtyPair::~PtyPair() {
  CloseMaster();
  if (slave >= 0) close(slave);
}

void PtyPair::CloseMaster() {
  if (master >= 0) close(master);
  master = -1;
}

void PtyPair::Write(const std::vector<uint8_t> &bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t r = write(master, bytes.data() + done, bytes.size() - done);
    if (r <= 0) throw std::runtime_error("write to pty master");
    done += static_cast<size_t>(r);
  }
}

std::vector<uint8_t> PtyPair::Read(size_t n, int timeout_ms) const {
  std::vector<uint8_t> out;
  uint8_t buf[512];
  while (out.size() < n) {
    pollfd p{master, POLLIN, 0};
    // The time-out starts anew for each chunk, so a slow trickle can take longer than timeout_ms
    // in total.
    if (poll(&p, 1, timeout_ms) <= 0) break;
    const ssize_t r = read(master, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}
