// A careless host program: closed, forged and null handles, buffers left
// null, the port opened while a standard descriptor is closed, a forked
// child closing the parent's port, a terminal that is no serial line, and a
// device another program holds exclusively.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "commands/export_calls.h"
#include "pty_fixture.h"
#include "unit_fixture.h"

using Clock = std::chrono::steady_clock;
using kavro::commands::HandBack;
using kavro::commands::kCatalogue;

namespace {

const std::string kStateFrame = "TX: 02 30 30 30 33 41 50 30 03 23 \r\n";

struct BadHandle {
  const char *name;
  HANDLE (*make)(std::string &path); // path: a line the handle was open on
};

HANDLE ClosedHandle(std::string &path) {
  static PtyPair pty;
  path = pty.path;
  HANDLE h = Kavro_CommOpen(pty.path.c_str());
  if (h == nullptr || Kavro_CommClose(h) != KV_OK) return nullptr;
  return h;
}
HANDLE MadeUpHandle(std::string &) { return reinterpret_cast<HANDLE>(0x1234); }
HANDLE ZeroedMemory(std::string &) {
  alignas(16) static unsigned char zeros[256] = {};
  return zeros;
}
HANDLE NullHandle(std::string &) { return nullptr; }

void PrintTo(const BadHandle &b, std::ostream *os) { *os << b.name; }

} // namespace

class HandleMisuse : public ::testing::TestWithParam<BadHandle> {};

TEST_P(HandleMisuse, ACommandFailsWithTheTxLineOnlyAndACloseWithCloseError) {
  std::string path;
  HANDLE h = GetParam().make(path);
  if (std::strcmp(GetParam().name, "Null") != 0) {
    ASSERT_NE(h, nullptr);
  }
  char trace[KV_TRACE_SIZE_MAX];
  unsigned char state[KV_STATE_SIZE] = {};
  EXPECT_EQ(Kavro_QueryState(h, 0, state, trace), KV_ERR_PROTOCOL);
  EXPECT_EQ(std::string(trace), kStateFrame);
  EXPECT_EQ(Kavro_CommClose(h), KV_ERR_CLOSE);
  EXPECT_EQ(Kavro_CommClose(h), KV_ERR_CLOSE) << "and again";
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input still open";
  // A port once open on the handle's line opens again: nothing was left held.
  if (!path.empty()) {
    HANDLE again = Kavro_CommOpen(path.c_str());
    EXPECT_NE(again, nullptr);
    EXPECT_NE(again, h) << "a new port never takes a closed port's handle value";
    if (again) {
      EXPECT_EQ(Kavro_CommClose(again), KV_OK);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Handles, HandleMisuse,
                         ::testing::Values(BadHandle{"Closed", ClosedHandle},
                                           BadHandle{"MadeUp", MadeUpHandle},
                                           BadHandle{"ZeroedMemory", ZeroedMemory},
                                           BadHandle{"Null", NullHandle}),
                         [](const ::testing::TestParamInfo<BadHandle> &i) { return i.param.name; });

TEST(HandleClose, ACloseWhileACommandWaitsEndsTheCommandPromptly) {
  PtyPair pty; // nobody answers: the command waits its 8 s for the ACK
  HANDLE h = Kavro_CommOpen(pty.path.c_str());
  ASSERT_NE(h, nullptr);
  std::atomic<int> result{1000};
  char trace[KV_TRACE_SIZE_MAX];
  const auto start = Clock::now();
  std::thread command([&] {
    unsigned char state[KV_STATE_SIZE];
    result = Kavro_QueryState(h, 0, state, trace);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Kavro_CommClose(h), KV_OK);
  command.join();
  EXPECT_EQ(result.load(), KV_ERR_PROTOCOL);
  EXPECT_EQ(std::string(trace), kStateFrame);
  EXPECT_LT(MsSince(start), 4000) << "not the whole 8 s wait";
  // The device is free again once the close has returned.
  HANDLE again = Kavro_CommOpen(pty.path.c_str());
  EXPECT_NE(again, nullptr);
  if (again) Kavro_CommClose(again);
}

TEST(HandleClose, OpensAndClosesFromTwoThreadsStayApart) {
  PtyPair a, b;
  auto cycle = [](const std::string *path, int *failures) {
    for (int i = 0; i < 200; ++i) {
      HANDLE h = Kavro_CommOpen(path->c_str());
      if (!h) {
        ++*failures;
        continue;
      }
      char trace[KV_TRACE_SIZE_MAX];
      *failures += Kavro_CommClose(h) != KV_OK;
      *failures += Kavro_CommClose(h) != KV_ERR_CLOSE;
      unsigned char state[KV_STATE_SIZE];
      *failures += Kavro_QueryState(h, 0, state, trace) != KV_ERR_PROTOCOL;
    }
  };
  int fa = 0, fb = 0;
  std::thread ta(cycle, &a.path, &fa), tb(cycle, &b.path, &fb);
  ta.join();
  tb.join();
  EXPECT_EQ(fa, 0);
  EXPECT_EQ(fb, 0);
}

// A host that shares one port between threads without a lock of its own:
// the commands take turns, so no frame is cut into another.
TEST(HandleShared, CommandsOnOnePortFromTwoThreadsTakeTurns) {
  UnitLine line;
  auto run = [&line](int *failures) {
    for (int i = 0; i < 25; ++i) {
      char trace[KV_TRACE_SIZE_MAX];
      unsigned char state[KV_STATE_SIZE];
      *failures += Kavro_QueryState(line.port, 0, state, trace) != KV_OK;
    }
  };
  int fa = 0, fb = 0;
  std::thread ta(run, &fa), tb(run, &fb);
  ta.join();
  tb.join();
  EXPECT_EQ(fa + fb, 0);
  EXPECT_EQ(line.unit->Exchanges(), 50);
}

// Commands given a null trace buffer, or a null output area where they hand
// data back, return KV_ERR_PARAM and send nothing.
TEST(NullBuffers, EveryCommandRefusesThemBeforeSendingAnything) {
  UnitLine line;
  for (const auto &cmd : kCatalogue) {
    unsigned char out[KV_RESET_INFO_SIZE];
    char trace[KV_TRACE_SIZE_MAX];
    kavro::commands::CommandArgs args{0, 0x31, 0};
    if (cmd.param == kavro::commands::ParamShape::Rate) args.value = 9600;
    EXPECT_EQ(kavro::commands::CallExport(cmd, line.port, args, out, nullptr), KV_ERR_PARAM)
        << cmd.export_name;
    if (cmd.hand_back != HandBack::Nothing) {
      std::strcpy(trace, "untouched");
      EXPECT_EQ(kavro::commands::CallExport(cmd, line.port, args, nullptr, trace), KV_ERR_PARAM)
          << cmd.export_name;
      EXPECT_STREQ(trace, "untouched") << cmd.export_name;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(line.unit->Received().empty()) << "nothing went out";
  EXPECT_EQ(line.unit->Exchanges(), 0);
}

// With a standard descriptor closed, open(2) would hand out that number;
// the port must not stay there, or the host's own output would go to the
// unit.
TEST(PortDescriptor, NeverOneOfTheStandardDescriptors) {
  PtyPair pty;
  for (int std_fd : {0, 1, 2}) {
    const int keep = dup(std_fd);
    ASSERT_GE(keep, 0);
    close(std_fd);
    HANDLE h = Kavro_CommOpen(pty.path.c_str());
    const bool taken = fcntl(std_fd, F_GETFD) != -1; // something holds it now
    const int close_result = h ? Kavro_CommClose(h) : KV_OK;
    dup2(keep, std_fd);
    close(keep);
    EXPECT_NE(h, nullptr) << std_fd;
    EXPECT_FALSE(taken) << "the port sits on descriptor " << std_fd;
    EXPECT_EQ(close_result, KV_OK) << std_fd;
  }
}

TEST(PortExclusive, AForkedChildsCloseLeavesTheParentsPortExclusive) {
  PtyPair pty;
  HANDLE h = Kavro_CommOpen(pty.path.c_str());
  ASSERT_NE(h, nullptr);
  int excl = 0;
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
  ASSERT_EQ(excl, 1);
  const pid_t child = fork();
  if (child == 0) _exit(Kavro_CommClose(h) == KV_OK ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child closes its copy";
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1) << "still exclusive for the parent";
  EXPECT_EQ(Kavro_CommClose(h), KV_OK);
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "the parent's close clears it";
}

TEST(PortExclusive, ADeviceAnotherProgramHoldsExclusivelyGivesNull) {
  PtyPair pty;
  ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0); // the other program
  errno = 0;
  HANDLE h = Kavro_CommOpen(pty.path.c_str());
  const int reason = errno;
  if (h) Kavro_CommClose(h);
  ioctl(pty.slave, TIOCNXCL);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(reason, EBUSY);
  int excl = 1;
  ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
}

// A terminal that is no serial line (here a pseudo-terminal set up like a
// console) gets its settings back at close: echo, canonical input, signal
// keys and output processing.
TEST(LineSettings, CloseRestoresTheSettingsFoundAtOpen) {
  PtyPair pty;
  termios console;
  ASSERT_EQ(tcgetattr(pty.slave, &console), 0);
  console.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  console.c_iflag |= ICRNL | IXON;
  console.c_oflag |= OPOST | ONLCR;
  cfsetospeed(&console, B38400);
  cfsetispeed(&console, B38400);
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &console), 0);
  ASSERT_EQ(tcgetattr(pty.slave, &console), 0);

  for (uint32_t baud : {0u, 1200u}) {
    HANDLE h =
        baud ? Kavro_CommOpenWithBaud(pty.path.c_str(), baud) : Kavro_CommOpen(pty.path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Kavro_CommClose(h), KV_OK);
    termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, console.c_lflag) << baud;
    EXPECT_EQ(after.c_iflag, console.c_iflag) << baud;
    EXPECT_EQ(after.c_oflag, console.c_oflag) << baud;
    EXPECT_EQ(after.c_cflag, console.c_cflag) << baud;
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&console)) << baud;
    EXPECT_EQ(std::memcmp(after.c_cc, console.c_cc, sizeof after.c_cc), 0) << baud;
  }
}

// A host whose timer signal comes every millisecond, with SA_RESTART, to
// the thread in the command: the waits still end at their time-out (here
// the reset's 200 ms for the ACK). A blocking read would be restarted with
// each signal and never end.
namespace {
void IgnoreSignal(int) {}
} // namespace

TEST(Signals, AMillisecondTimerSignalLeavesTheWaitsTheirTimeOut) {
  PtyPair pty; // nobody answers
  HANDLE h = Kavro_CommOpen(pty.path.c_str());
  ASSERT_NE(h, nullptr);
  struct sigaction action = {}, saved = {};
  action.sa_handler = IgnoreSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
  itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {}, before = {};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, &before), 0);
  // The signals go to the command's thread: every other thread blocks them.
  sigset_t alarm_only, saved_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_only, &saved_mask), 0);
  std::atomic<int> result{1000};
  std::thread command([&] {
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    char trace[KV_TRACE_SIZE_MAX];
    unsigned char info[KV_RESET_INFO_SIZE];
    result = Kavro_Reset(h, 0, info, trace);
  });
  // If the wait never ended, the join would hang: stop the timer after a
  // generous while and let the test fail on the result instead.
  for (int i = 0; i < 300 && result.load() == 1000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool ended = result.load() != 1000;
  setitimer(ITIMER_REAL, &off, nullptr);
  command.join();
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  EXPECT_TRUE(ended) << "the wait ran past 3 s under the signals";
  EXPECT_EQ(result.load(), KV_ERR_PROTOCOL);
  EXPECT_EQ(Kavro_CommClose(h), KV_OK);
}
