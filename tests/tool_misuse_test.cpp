// The kavro tool and kavro-sim in hostile surroundings: closed standard
// descriptors, output that cannot be written, an empty --port, Ctrl-C and
// SIGTERM in the middle of a command, a script without line ends.
#include <chrono>
#include <sys/ioctl.h>
#include <termios.h>

#include "process_fixture.h"

namespace {

void CloseStdout() { close(STDOUT_FILENO); }
void CloseStderr() { close(STDERR_FILENO); }
void CloseStdin() { close(STDIN_FILENO); }
void StdoutToFull() {
  const int fd = open("/dev/full", O_WRONLY);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}
void StdoutToClosedPipe() {
  int p[2];
  if (pipe(p) != 0) _exit(126);
  close(p[0]);
  dup2(p[1], STDOUT_FILENO);
  close(p[1]);
}

// The bytes the unit received, from its -v log.
size_t ReceivedBytes(const std::string &log) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rx: ", 0) == 0) n += (line.size() - 3) / 3;
  return n;
}

} // namespace

TEST(ToolMisuse, StandardDescriptorsAndOutputErrors) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    void (*setup)();
    int status;
    const char *message; // part of stderr
    size_t received;     // bytes the unit gets: the state query's frame and ENQ, or nothing
  } cases[] = {
      {"stdout closed", {"state"}, CloseStdout, 2, "", 0},
      {"stdout closed, JSON", {"--json", "state"}, CloseStdout, 2, "", 0},
      {"stderr closed", {"state"}, CloseStderr, 0, nullptr, 13},
      {"stdin closed", {"state"}, CloseStdin, 0, "", 13},
      {"stdout full", {"state"}, StdoutToFull, 2, "cannot write the output", 13},
      {"stdout a closed pipe",
       {"--json", "state"},
       StdoutToClosedPipe,
       2,
       "cannot write the output",
       13},
      {"empty --port", {"state"}, nullptr, 64, "--port is empty", 0},
  };
  for (const auto &c : cases) {
    SimProcess sim;
    std::vector<std::string> args = {"-p", std::string(c.name) == "empty --port" ? "" : sim.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Kavro(args, c.setup);
    sim.Stop();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.message) {
      EXPECT_TRUE(Contains(r.err, c.message)) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(Contains(r.err, "built-in")) << c.name;
    // Nothing but the command's own bytes on the line: no text of the tool.
    EXPECT_EQ(ReceivedBytes(sim.Log()), c.received) << c.name << "\n" << sim.Log();
  }
}

TEST(ToolMisuse, InterruptClosesThePortAndReleasesTheDevice) {
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto &c : cases) {
    SimProcess sim({"--fault", "silent"});
    const std::string out = testing::TempDir() + "kavro-interrupted.out";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      Exec({KAVRO_TOOL, "-p", sim.path, "state"});
    }
    // The state query waits 8 s for an ACK that never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, c.signal);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(WIFEXITED(status)) << c.signal;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_LT(took, std::chrono::seconds(2));
    // The device is free again: its exclusive flag is off.
    const int fd = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int excl = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "signal " << c.signal;
    close(fd);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(Contains(text.str(), "interrupted, port closed")) << text.str();
  }
}

TEST(ToolMisuse, SimulatorScriptLinesAreBounded) {
  const std::string many = testing::TempDir() + "kavro-many-lines";
  {
    std::ofstream f(many);
    for (int i = 0; i < 100001; ++i)
      f << "nak\n";
  }
  const struct {
    std::string script;
    const char *message;
  } cases[] = {{"/dev/zero", "line longer than 4096 bytes"}, {many, "more than 100000 lines"}};
  for (const auto &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunProcess({KAVRO_SIM, "--script", c.script});
    EXPECT_EQ(r.status, 64) << c.script;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}
