// Programs run as processes for the tests: the kavro tool with its output
// captured, and kavro-sim processes serving pseudo-terminals.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct Result {
  int status = -1;
  std::string out, err;
};

// In a forked child: replaces the process with args[0].
[[noreturn]] inline void Exec(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Runs argv with stdout and stderr captured; setup runs in the child just
// before the program starts (to close or redirect a descriptor).
inline Result RunProcess(const std::vector<std::string> &args,
                         const std::function<void()> &setup = nullptr) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (setup) setup();
    Exec(args);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Result r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline Result Kavro(std::vector<std::string> args, const std::function<void()> &setup = nullptr) {
  args.insert(args.begin(), KAVRO_TOOL);
  return RunProcess(args, setup);
}

// A kavro-sim process serving a pseudo-terminal, logging its traffic.
struct SimProcess {
  explicit SimProcess(std::vector<std::string> extra = {}) {
    log = testing::TempDir() + "kavro-sim-" + std::to_string(getpid()) + "-" +
          std::to_string(counter++) + ".log";
    int out_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], 1);
      const int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(logfd, 2);
      std::vector<std::string> args = {KAVRO_SIM, "-v", "-e"};
      args.insert(args.end(), extra.begin(), extra.end());
      Exec(args);
    }
    close(out_pipe[1]);
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n')
      path += c;
    close(out_pipe[0]);
  }
  ~SimProcess() { Stop(); }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid = -1;
    }
  }
  std::string Log() {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline int counter = 0;
  pid_t pid = -1;
  int exit_status = -1; // after Stop, or once the program ended by itself
  std::string path, log;
};

inline bool Contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}
