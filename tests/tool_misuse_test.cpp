// The kavro tool and kavro-sim in hostile surroundings: closed standard
// descriptors, output that cannot be written, an empty --port, Ctrl-C and
// SIGTERM in the middle of a command, a script without line ends, a link
// path that holds something else.
#include <chrono>
#include <climits>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include "process_fixture.h"

namespace {

// Runs the tool and the simulator as separate processes in bad conditions and judges them from
// outside: by exit status, by what they print, by the bytes the simulator logs and by what remains
// on the file system. The small functions at the top change the descriptors of the process that
// calls them and go to Kavro as its setup argument. A SimProcess supplies the line. Stopping it
// comes before the final look at its exit status or at the paths it used.
void CloseStdout() { close(STDOUT_FILENO); }
void CloseStderr() { close(STDERR_FILENO); }
void CloseStdin() { close(STDIN_FILENO); }
void StdoutToFull() {
  // /dev/full opens normally but fails writes with ENOSPC, so the tool meets the error when it
  // prints, after the unit has already received the whole query.
  const int fd = open("/dev/full", O_WRONLY);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}
// The read end is closed before the command runs, so a write fails with EPIPE or raises SIGPIPE.
// With a reader left open, the short output would fit in the pipe's buffer and count as written.
// The expected status 2 also means that the tool must outlive SIGPIPE.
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
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("rx: "); // after the line's time stamp
    // A logged byte takes three characters, a space and two hex digits. Subtracting 3 skips "rx:"
    // but keeps the space before the first byte: "rx: 02 30" has 9 characters, and (9 - 0 - 3) / 3
    // gives 2.
    if (at != std::string::npos) n += (line.size() - at - 3) / 3;
  }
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
    // The query's frame is ten bytes, 02 30 30 30 33 41 50 30 03 23, which leaves three of the 13
    // for the enquiry.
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
    // Built inside the loop because the path is known only once the simulator runs. The empty
    // --port case starts one too, so that its log can show that nothing arrived.
    std::vector<std::string> args = {"-p", std::string(c.name) == "empty --port" ? "" : sim.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Kavro(args, c.setup);
    sim.Stop();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.message) {
      EXPECT_TRUE(Contains(r.err, c.message)) << c.name << ": " << r.err;
    }
    // This word on stderr would mean that the tool had turned to its simulated unit instead of the
    // port it was given. An empty --port must not count as no --port.
    EXPECT_FALSE(Contains(r.err, "built-in")) << c.name;
    // Nothing but the command's own bytes on the line: no text of the tool.
    EXPECT_EQ(ReceivedBytes(sim.Log()), c.received) << c.name << "\n" << sim.Log();
  }
}

TEST(ToolMisuse, InterruptClosesThePortAndReleasesTheDevice) {
  const struct {
    int signal;
    // The shell's convention of 128 plus the signal number: SIGINT is 2 and gives 130, SIGTERM is
    // 15 and gives 143. The tool has to return these itself, since a process killed by the signal
    // fails WIFEXITED.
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
    // Timed from the signal, not from the start of the command. The bound of 2 s is well under the
    // 8 s wait, so a pass shows that the signal broke off the wait and that it did not simply run
    // out.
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
    // While the exclusive flag is set, an ordinary user's open fails with EBUSY. A privileged user
    // gets through regardless, so the flag itself is read as well.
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
    // One line over the limit. At 4 bytes each the lines make 400004 bytes, below the size limit,
    // so the line count is what stops the reading.
    std::ofstream f(many);
    for (int i = 0; i < 100001; ++i)
      f << "nak\n";
  }
  const std::string large = testing::TempDir() + "kavro-large-script";
  {
    // The lines are 1003 bytes with their ends, 1103300 bytes in all. That passes the size limit
    // while 1100 lines of 1002 characters stay inside both other limits.
    std::ofstream f(large);
    for (int i = 0; i < 1100; ++i)
      f << "# " << std::string(1000, 'x') << "\n";
  }
  const struct {
    std::string script;
    const char *message;
  } cases[] = {{"/dev/zero", "line longer than 4096 bytes"},
               {many, "more than 100000 lines"},
               {large, "larger than 1048576 bytes"},
               {testing::TempDir(), "is a directory"}};
  for (const auto &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunProcess({KAVRO_SIM, "--script", c.script});
    EXPECT_EQ(r.status, 64) << c.script;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

namespace {

// What sits at a path, in a word, with a regular file's contents.
std::string WhatIsAt(const std::string &path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link is reported as a link and not as nothing.
  // The special kinds are sorted out before the file is opened, because opening a FIFO to read
  // would block without a writer.
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no terminating zero, so the string takes its length from the return value.
    return "link to " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISFIFO(st.st_mode)) return "FIFO";
  if (S_ISSOCK(st.st_mode)) return "socket";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return "file " + text.str();
}

// bind creates the socket's entry in the file system, and it stays there after close. The path
// must fit in sun_path.
void MakeSocket(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << path;
  close(fd);
}

} // namespace

TEST(ToolMisuse, SimulatorLinkReplacesOnlyASymbolicLink) {
  const std::string dir = testing::TempDir() + "kavro-link-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  // The target of one of the links. Its contents show whether the simulator replaced that link or
  // wrote through it.
  const std::string precious = dir + "/precious.txt";
  const struct {
    const char *name;
    std::function<void(const std::string &)> place;
    int status;          // kavro-sim's exit status
    const char *message; // part of stderr when refused
    std::string after;   // what is at the path after the program ended
  } cases[] = {
      {"nothing", [](const std::string &) {}, 0, nullptr, "nothing"},
      {"a stale link",
       [](const std::string &p) { ASSERT_EQ(symlink("/dev/pts/none", p.c_str()), 0); }, 0, nullptr,
       "nothing"},
      {"a link to a regular file",
       [&](const std::string &p) { ASSERT_EQ(symlink(precious.c_str(), p.c_str()), 0); }, 0,
       nullptr, "nothing"},
      {"a regular file", [](const std::string &p) { std::ofstream(p) << "data\n"; }, 2,
       "is not a symbolic link (a regular file)", "file data\n"},
      {"a directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 2,
       "(a directory)", "directory"},
      {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 2, "(a FIFO)",
       "FIFO"},
      {"a socket", MakeSocket, 2, "(a socket)", "socket"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::ofstream(precious) << "keep me\n";
    // Each case has its own path, so what a refused run leaves behind stays for the count at the
    // end.
    const std::string link = dir + "/unit-" + std::to_string(n++);
    c.place(link);
    SimProcess sim({"-q", "--link", link});
    if (c.status == 0) {
      EXPECT_EQ(sim.path, link) << c.name;
      char real[PATH_MAX];
      ASSERT_NE(realpath(link.c_str(), real), nullptr) << c.name;
      // The link must lead to a live pseudo-terminal, not to the old target.
      EXPECT_EQ(std::string(real).rfind("/dev/pts/", 0), 0u) << c.name << ": " << real;
    }
    sim.Stop();
    EXPECT_EQ(sim.exit_status, c.status) << c.name << "\n" << sim.Log();
    if (c.message) {
      EXPECT_TRUE(Contains(sim.Log(), link + ": exists and")) << c.name << "\n" << sim.Log();
      EXPECT_TRUE(Contains(sim.Log(), c.message)) << c.name << "\n" << sim.Log();
    }
    EXPECT_EQ(WhatIsAt(link), c.after) << c.name;
    EXPECT_EQ(WhatIsAt(precious), "file keep me\n") << c.name;
  }
  // Nothing else was left in the folder: no temporary link.
  int entries = 0;
  for (DIR *d = opendir(dir.c_str()); d;) {
    dirent *e = readdir(d);
    if (!e) {
      closedir(d);
      break;
    }
    // Skips "." and "..".
    entries += e->d_name[0] != '.';
  }
  // The three accepted cases end with their link removed and add nothing.
  EXPECT_EQ(entries, 1 + 4) << "precious.txt and the four refused paths";
}

// Here the path changes hands while the simulator runs. On its way out it has to check that the
// path still holds its own link; the second case shows that finding a symbolic link there is not
// enough, since its target differs.
TEST(ToolMisuse, SimulatorLeavesAPathThatIsNoLongerItsLink) {
  const std::string link = testing::TempDir() + "kavro-link-taken-" + std::to_string(getpid());
  unlink(link.c_str());
  const struct {
    const char *name;
    std::function<void(const std::string &)> replace;
    std::string after;
  } cases[] = {
      {"a regular file", [](const std::string &p) { std::ofstream(p) << "mine\n"; }, "file mine\n"},
      {"a link elsewhere",
       [](const std::string &p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); },
       "link to /dev/null"},
  };
  for (const auto &c : cases) {
    SimProcess sim({"-q", "--link", link});
    ASSERT_EQ(sim.path, link);
    ASSERT_EQ(unlink(link.c_str()), 0);
    c.replace(link);
    sim.Stop();
    EXPECT_EQ(sim.exit_status, 0) << c.name;
    EXPECT_EQ(WhatIsAt(link), c.after) << c.name;
    // Clears the path for the next turn, as a regular file left there would make the next
    // simulator refuse to start.
    unlink(link.c_str());
  }
}
