// The technician's commands run as processes against kavro-sim: scan finds
// the units of a multi-unit line, watch follows a card, ports describes a
// pseudo-terminal.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <grp.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include "process_fixture.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A file that is missing or cannot be opened gives an empty string and no error. WaitForText
// relies on this when it polls an output file that the child has yet to create.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline at the end adds no empty entry, and empty text gives an empty vector, so the size of
// the result can be compared with an exact count of printed lines.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The flag starts at -1, so a device that cannot be opened or queried counts as still exclusive
// and fails the check rather than passing unseen. O_NOCTTY keeps the terminal from becoming the
// test's controlling one.
bool ExclusiveFlagSet(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int excl = -1;
  if (fd >= 0) ioctl(fd, TIOCGEXCL, &excl);
  if (fd >= 0) close(fd);
  return excl != 0;
}

} // namespace

// Both units share one line and one rate and differ only in address, so the scan must go on after
// its first find. The exact size of 2 is asserted before indexing, since reading past the end of a
// const JSON array is undefined.
TEST(Scan, FindsTheTwoUnitsOfAMultiUnitLineAndNothingElse) {
  SimProcess sim({"--unit", "3:rate=19200", "--unit", "7:rate=19200"});
  ASSERT_FALSE(sim.path.empty());
  const auto start = Clock::now();
  const Result r = Kavro({"--json", "scan", "--port", sim.path});
  const auto took = Clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Six rates times sixteen addresses with short waits.
  EXPECT_LT(took, std::chrono::seconds(25));
  const Json found = Json::parse(r.out);
  ASSERT_EQ(found.size(), 2u) << r.out;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(found[i]["port"], sim.path);
    EXPECT_EQ(found[i]["rate"], 19200);
    // The six state bytes in the hex form of every result's data.
    EXPECT_EQ(found[i]["state"], "313130303430") << r.out;
  }
  // The order is part of what is tested: units are listed by rising address, whose place gives the
  // name below. Address 3 becomes CardReader1 and address 7 becomes CardReader2.
  EXPECT_EQ(found[0]["address"], 3);
  EXPECT_EQ(found[1]["address"], 7);
  // Each unit as kavrod's configuration takes it.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(found[i]["config"], Json({{"name", "CardReader" + std::to_string(i + 1)},
                                        {"port", sim.path},
                                        {"rate", 19200},
                                        {"address", i == 0 ? 3 : 7}}))
        << r.out;
}

// Exit statuses as scripts see them: 0 when a unit is found, 1 when the scan ran and found none, 2
// when the port cannot be opened, 64 for a usage error.
TEST(Scan, NarrowScansIdentifyAndUsageErrors) {
  SimProcess sim({"--unit", "3:rate=19200", "--unit", "7:rate=19200"});
  // The range 2-3 includes both ends. It takes in the unit at 3 and leaves out the one at 7, hence
  // the single unit in the summary line.
  const Result identify =
      Kavro({"scan", "--port", sim.path, "--rates", "19200", "--addresses", "2-3", "--identify"});
  EXPECT_EQ(identify.status, 0) << identify.err;
  EXPECT_TRUE(Contains(identify.out, "each unit found is reset")) << identify.out;
  EXPECT_TRUE(Contains(identify.out, "19200 baud  address 3  \"KAVRO-SIM  V1.00\" (reset)\n"
                                     "    kavrod unit: {\"name\":\"CardReader1\",\"port\":\"" +
                                         sim.path +
                                         "\",\"rate\":19200,\"address\":3}\n"
                                         "      or kavrod --unit " +
                                         sim.path + ",name=CardReader1,rate=19200,address=3\n"))
      << identify.out;
  EXPECT_TRUE(Contains(identify.out, "1 unit found on 1 port")) << identify.out;

  // 19200 is the units' own rate, but 4, 5 and 6 lie between their addresses, so a correct rate
  // with wrong addresses must still end with nothing found.
  const Result none =
      Kavro({"scan", "--port", sim.path, "--rates", "9600,19200", "--addresses", "4,5,6"});
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_TRUE(Contains(none.out, "0 units found")) << none.out;

  const Result missing = Kavro({"scan", "--port", "/dev/kavro-missing", "--rates", "9600"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Contains(missing.err, "No such file or directory")) << missing.err;

  // Each entry is an option and its value: a range that runs backwards, the first address past the
  // sixteen (0 to 15), a rate the scan does not offer, and an empty port given after a good one.
  for (const std::vector<std::string> &bad : {std::vector<std::string>{"--addresses", "5-3"},
                                              {"--addresses", "16"},
                                              {"--rates", "57600"},
                                              {"--port", ""}})
    EXPECT_EQ(Kavro({"scan", "--port", sim.path, bad[0], bad[1]}).status, 64)
        << bad[0] << " " << bad[1];
  sim.Stop();
}

namespace {

// Command frames the unit received, from its -v log: the probes of a scan.
size_t Frames(const std::string &log) {
  // The search resumes one character past the start of the last match. Without that step, find
  // would return the same place for ever.
  size_t frames = 0;
  for (size_t at = 0; (at = log.find("rx: 02", at)) != std::string::npos; ++at)
    ++frames;
  return frames;
}

} // namespace

// The number of probes is checked as well as the result, because a scan that sends too many still
// finds the unit but takes longer on a real line. With no options that is 6 broadcasts and 16
// queries, 22 frames; with -a it is one frame for each rate tried.
TEST(Scan, FindsASingleUnitOnceAndNarrowsToTheRateAndAddressGiven) {
  const struct {
    const char *name;
    std::vector<std::string> options;
    int status;
    size_t found;  // the unit at 9600, address 0, or nothing
    size_t probes; // frames sent: a broadcast per rate, then state queries where it is answered
  } cases[] = {
      {"every rate and address", {}, 0, 1, 6 + 16},
      {"-b: that rate only", {"-b", "9600"}, 0, 1, 1 + 16},
      {"-b at another rate", {"-b", "19200"}, 1, 0, 1},
      {"-a: that address only", {"-a", "0"}, 0, 1, 6},
      {"-a, another address", {"-a", "5"}, 1, 0, 6},
      {"-b and -a: one probe", {"-b", "9600", "-a", "0"}, 0, 1, 1},
  };
  for (const auto &c : cases) {
    // Each case gets a unit of its own, so the frames of one case are not counted in the next.
    SimProcess sim;
    // Here the port, rate and address are given before the command word, unlike the --port,
    // --rates and --addresses that follow scan in the tests above.
    std::vector<std::string> args = {"--json", "-p", sim.path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("scan");
    const Result r = Kavro(args);
    // The unit is stopped before its log is counted, so the count is taken when no more frames can
    // arrive.
    sim.Stop();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // The output must parse even when the status is 1: a scan that finds nothing still prints an
    // empty array.
    const Json found = Json::parse(r.out);
    ASSERT_EQ(found.size(), c.found) << c.name << ": " << r.out;
    if (c.found) {
      EXPECT_EQ(found[0]["rate"], 9600) << c.name;
      EXPECT_EQ(found[0]["address"], 0) << c.name;
    }
    EXPECT_EQ(Frames(sim.Log()), c.probes) << c.name;
  }
  // Giving the rate or the address both before and after the command word is refused even when the
  // two values agree, as they do here. The unit's log then shows that the refusal came before
  // anything was sent.
  SimProcess sim;
  for (const std::vector<std::string> &both :
       {std::vector<std::string>{"-b", "9600", "scan", "--rates", "9600"},
        {"-a", "1", "scan", "--addresses", "1"}}) {
    std::vector<std::string> args = {"-p", sim.path};
    args.insert(args.end(), both.begin(), both.end());
    const Result r = Kavro(args);
    EXPECT_EQ(r.status, 64) << both[0] << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, "not both")) << r.err;
  }
  sim.Stop();
  EXPECT_EQ(Frames(sim.Log()), 0u) << "a usage error sends nothing";
}

// The scan through the library's exports at their own 8 s waits: a unit at
// a rate and an address other than the defaults is found, and a line where
// nothing answers ends with nothing found (the test's time-out is the only
// deadline). Each rate gets its broadcast address query first.
TEST(Scan, FindsAUnitAtAnyRateAndAddressAndEndsOnAnEmptyLine) {
  // A bare pseudo-terminal with nobody reading or answering on the master side stands for the
  // silent line. The master stays open until the end of the test; closing it sooner would hang up
  // the line, which is a different failure from silence.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // The other side cannot be opened until it is unlocked, so this comes before its path is handed
  // to the tool.
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a static buffer that a later call may overwrite, so the name is copied at
  // once.
  const std::string empty_line = ptsname(master);
  SimProcess sim({"--unit", "11:rate=2400"});
  const struct {
    const char *name;
    std::string port;
    int status;
    std::vector<std::pair<int, int>> found; // rate, address
  } cases[] = {
      {"a unit at 2400, address 11", sim.path, 0, {{2400, 11}}},
      {"a line where nothing answers", empty_line, 1, {}},
  };
  for (const auto &c : cases) {
    const Result r = Kavro({"--json", "scan", "--port", c.port});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    const Json found = Json::parse(r.out);
    ASSERT_EQ(found.size(), c.found.size()) << c.name << ": " << r.out;
    for (size_t i = 0; i < c.found.size(); ++i) {
      EXPECT_EQ(found[i]["port"], c.port) << c.name;
      EXPECT_EQ(found[i]["rate"], c.found[i].first) << c.name;
      EXPECT_EQ(found[i]["address"], c.found[i].second) << c.name;
    }
  }
  sim.Stop();
  const std::string log = sim.Log();
  size_t broadcasts = 0;
  // Broadcasts also match the shorter text that Frames looks for, so the total below contains
  // them: 22 frames less 6 broadcasts leaves 16 queries, one for each address at 2400. The empty
  // line adds nothing, because this log belongs to the unit.
  for (size_t at = 0; (at = log.find("rx: 02 39 39", at)) != std::string::npos; ++at)
    ++broadcasts;
  EXPECT_EQ(broadcasts, 6u) << log;
  EXPECT_EQ(Frames(log), 6u + 16u) << "only the rate that answered is asked address by address";
  close(master);
}

namespace {

// The status is the exit code, or 128 plus the signal number if a signal ended the tool; a death
// by SIGINT would give 130. The field device_free tells whether the exclusive flag was off again
// once the tool had ended.
struct WatchRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
  bool device_free = false;
};

// Runs kavro watch against a kavro-sim with these options until the unit
// has seen `polls` command frames, then sends SIGINT.
WatchRun Watch(const std::vector<std::string> &sim_options, size_t polls) {
  SimProcess sim(sim_options);
  // The process id keeps test processes that run side by side apart. Cases within one process
  // reuse the same names, so the files are truncated on opening, or lines of the case before would
  // be counted.
  const std::string out = testing::TempDir() + "kavro-watch-" + std::to_string(getpid()) + ".out";
  const std::string err = out + ".err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    Exec({KAVRO_TOOL, "-p", sim.path, "watch", "--interval", "50"});
  }
  // If the polls do not come within ten seconds, the tool is interrupted all the same. The
  // caller's checks of the lines then report the failure instead of the test hanging.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (size_t frames = 0; Clock::now() < deadline && frames < polls;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = sim.Log();
    // The whole log is read again on each pass, so the count starts from zero each time.
    frames = 0;
    for (size_t at = 0; (at = log.find("rx: 02", at)) != std::string::npos; ++at)
      ++frames;
  }
  // Let the last exchange finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  kill(pid, SIGINT);
  WatchRun r;
  int status = 0;
  // Waiting for the exit comes before reading the files, so that the tool has written its last
  // lines, and before the flag is checked, so that a running tool's own hold is not mistaken for a
  // leftover.
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.lines = Lines(ReadFile(out));
  r.err = ReadFile(err);
  // This must run while the unit is alive: the pseudo-terminal goes away with it, and a failed
  // open would read as a flag still set.
  r.device_free = !ExclusiveFlagSet(sim.path);
  return r;
}

} // namespace

// The -f options are used up one for each poll, in order, which places a change at an exact poll.
// The poll counts go past the last change, such as 9 polls with the card taken at the sixth, so a
// state printed twice would show up as an extra line.
TEST(Watch, PrintsEachStateChangeOnceAndEndsCleanlyOnCtrlC) {
  const struct {
    const char *name;
    std::vector<std::string> sim;
    size_t polls;
    // What follows the time stamp on each line, in order.
    std::vector<std::string> lines;
  } cases[] = {
      {"a card arrives at the front at the third poll and is taken at the sixth",
       {"-c", "none", "-f", "none", "-f", "none", "-f", "card=front", "-f", "none", "-f", "none",
        "-f", "card=none"},
       9,
       {"30 31 30 30 33 30", "31 31 30 30 33 30", "30 31 30 30 33 30"}},
      {"the unit refuses two polls, then answers again",
       {"-f", "none", "-f", "nak", "-f", "nak", "-f", "none"},
       6,
       {"31 31 30 30 33 30", "no state: KV_ERR_PROTOCOL", "the unit answers again",
        "31 31 30 30 33 30"}},
      {"Ctrl-C while a poll waits for its reply is no failure of the unit",
       {"-f", "none", "-f", "reply-delay=3000"},
       2,
       {"31 31 30 30 33 30"}},
  };
  for (const auto &c : cases) {
    // In the refusal case two failed polls give one line, and the state is printed again after
    // recovery although it did not change. In the delay case the signal comes soon after the
    // second frame, well within the 3000 ms wait, so no error line may follow.
    const WatchRun r = Watch(c.sim, c.polls);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(Contains(r.err, "port closed")) << c.name;
    EXPECT_TRUE(r.device_free) << c.name;
    std::string all;
    for (const std::string &l : r.lines)
      all += l + "\n";
    ASSERT_EQ(r.lines.size(), c.lines.size()) << c.name << "\n" << all;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // "HH:MM:SS.mmm  " and then the line
      EXPECT_EQ(r.lines[i][2], ':') << r.lines[i];
      // The stamp has 12 characters and two spaces follow, so the text starts at 14. Only the
      // expected length is compared, which leaves the tool free to add words after the bytes.
      EXPECT_EQ(r.lines[i].substr(14, c.lines[i].size()), c.lines[i]) << c.name << "\n" << all;
    }
  }
}

TEST(Ports, ListsAndDescribesAPseudoTerminalAndItsLink) {
  const std::string link = testing::TempDir() + "kavro-ports-unit-" + std::to_string(getpid());
  SimProcess sim({"--link", link});
  ASSERT_EQ(sim.path, link);
  char real[PATH_MAX];
  // The tool reports the device behind the link, so the test resolves the link itself to have
  // something to compare with.
  ASSERT_NE(realpath(link.c_str(), real), nullptr);

  // The listing is searched by the real device and not by the link. Other ports of the machine may
  // be in it, so neither its size nor its order is checked.
  const Result all = Kavro({"--json", "ports", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  bool listed = false;
  for (const Json &d : Json::parse(all.out))
    listed = listed || (d["device"] == real && d["driver"] == "pty");
  EXPECT_TRUE(listed) << all.out;

  // A port given by its link keeps that name as its path, while the device is the resolved node.
  // It is not busy although the simulator has the terminal open.
  const Result given = Kavro({"--json", "ports", link});
  ASSERT_EQ(given.status, 0) << given.err;
  const Json d = Json::parse(given.out);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["path"], link);
  EXPECT_EQ(d[0]["device"], real);
  EXPECT_EQ(d[0]["canOpen"], true);
  EXPECT_EQ(d[0]["busy"], false);
  EXPECT_TRUE(d[0]["usb"].is_null());

  const Result text = Kavro({"ports", link});
  EXPECT_TRUE(Contains(text.out, link + " -> " + real + "  pty")) << text.out;
}

// Joining a group helps only if the group has both read and write permission, so 0600 and 0640
// must not lead to that advice. A group of root must not either, even at 0660, since joining it
// would give far more than access to a port.
TEST(Ports, AdvisesOnlyAGroupThatCanReadAndWriteTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes and to drop to nobody";
  // The group entry lies in static storage that later lookups may reuse, so its id and name are
  // copied here. Without a dialout group the number 20 serves as both.
  const group *dialout = getgrnam("dialout");
  const gid_t dial = dialout ? dialout->gr_gid : 20;
  const std::string dial_name = dialout ? dialout->gr_name : "20";
  const std::string dir = testing::TempDir() + "kavro-ports-modes-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is cut down by the umask: under 077 the directory would be 0700 and the
  // unprivileged user could not reach the nodes in it. chmod is not affected by the umask.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const struct {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::vector<gid_t> user_groups; // of the unprivileged user (nobody)
    std::string hint;               // part of the access hint
    bool udev_rule;                 // the hint points at the package's udev rule
  } cases[] = {
      {"root:root 0600", 0, 0, 0600, {}, "only root can open it", true},
      {"root:root 0660", 0, 0, 0660, {}, "only root can open it", true},
      {"root:dialout 0660", 0, dial, 0660, {}, "sudo usermod -aG " + dial_name + " $USER", false},
      {"root:dialout 0600", 0, dial, 0600, {}, "only root can open it", true},
      {"root:dialout 0640", 0, dial, 0640, {}, "only root can open it", true},
      {"daemon:root 0660", 1, 0, 0660, {}, "only its owner", true},
      {"a member of dialout", 0, dial, 0660, {dial}, "not a serial device", false},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string node = dir + "/tty" + std::to_string(n++);
    // The numbers of /dev/full: a character device that is no serial line.
    // Not /dev/null's: a program of the same user holding /dev/null (another
    // test running as nobody) would make the node look busy, and a busy port
    // is not probed.
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0) << node;
    ASSERT_EQ(chown(node.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
    const std::vector<gid_t> groups = c.user_groups;
    const Result r = Kavro({"--json", "ports", node}, [groups] {
      // Groups are set before the user id, because once root is given up the process may no longer
      // change its groups. A failure exits with 126, which the status check below catches, so the
      // tool is not judged while it still runs as root.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(126);
    });
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const Json d = Json::parse(r.out).at(0);
    const std::string hint = d["accessHint"];
    // This holds for the dialout member too: permissions let that user in, but the node is no
    // serial device, so the hint has to name this reason instead of access.
    EXPECT_EQ(d["canOpen"], false) << c.name;
    EXPECT_TRUE(Contains(hint, c.hint)) << c.name << ": " << hint;
    EXPECT_EQ(Contains(hint, "60-kavro.rules"), c.udev_rule) << c.name << ": " << hint;
    EXPECT_FALSE(Contains(hint, "usermod -aG root")) << c.name << ": " << hint;
    if (c.udev_rule) {
      EXPECT_FALSE(Contains(hint, "usermod")) << c.name << ": " << hint;
    }
    unlink(node.c_str());
  }
  rmdir(dir.c_str());
}

namespace {

// A child with the device open the plain way (no exclusive flag, no lock):
// sleep with the device on its stdin.
struct PlainHolder {
  // The constructor returns only after the child has opened the device and become sleep, so the
  // caller can check for a holder at once. The pipe carries no data; its closing is the signal.
  // EXPECT is used because a fatal assertion cannot return from a constructor.
  explicit PlainHolder(const std::string &device) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid = fork();
    if (pid == 0) {
      const int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0) _exit(126);
      // The first descriptor stays open beside stdin, so sleep holds the device twice. The test
      // that uses this still expects the process to be listed once.
      dup2(fd, 0);
      close(ready[0]);
      // The device is open once the pipe closes at the exec.
      fcntl(ready[1], F_SETFD, FD_CLOEXEC);
      Exec({"/bin/sleep", "600"});
    }
    // The parent's copy of the write end has to go first, or the read below would wait for ever on
    // a pipe that the parent itself keeps open.
    close(ready[1]);
    char c;
    // The read ends with 0 when the last write end closes. That also happens if the child exits
    // because the open failed, so the constructor does not hang; the holder is then simply absent
    // from the listing.
    while (read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
  }
  ~PlainHolder() {
    kill(pid, SIGTERM);
    // Reaping the child leaves no zombie, and on return the device is known to be closed.
    waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

// The stream is flushed and closed when the function returns, so a tool started afterwards sees
// the complete content. An existing file is replaced.
void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The PID of a process that has ended.
pid_t GonePid() {
  // The wait is what makes the process gone: an ended child that has not been reaped still owns
  // its PID and would look alive to a check by signal 0.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The variable is set in the hook, which runs in the tool's process, so the test's own environment
// and the other tests are not changed.
Result PortsUnder(const std::string &root, std::vector<std::string> args) {
  return Kavro(std::move(args), [root] { setenv("KAVRO_PORTS_ROOT", root.c_str(), 1); });
}

} // namespace

TEST(Ports, NamesEveryProgramThatHoldsThePortButNotTheUnitAtItsFarEnd) {
  SimProcess sim;
  char real[PATH_MAX];
  ASSERT_NE(realpath(sim.path.c_str(), real), nullptr);
  // kavro-sim keeps its own pseudo-terminal's line open: it is the far end.
  const Json before = Json::parse(Kavro({"--json", "ports", sim.path}).out).at(0);
  EXPECT_EQ(before["busy"], false) << before;
  EXPECT_EQ(before["holders"], Json::array()) << before;

  // From here on two processes have the terminal open, the simulator and sleep. The exact list
  // below therefore shows both that the holder is found and that the far end is left out.
  PlainHolder holder(real);
  const Result r = Kavro({"--json", "ports", sim.path});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json d = Json::parse(r.out).at(0);
  EXPECT_EQ(d["busy"], true) << d;
  EXPECT_EQ(d["holders"],
            Json::parse("[{\"pid\": " + std::to_string(holder.pid) + ", \"program\": \"sleep\"}]"))
      << d;
  const Result text = Kavro({"ports", sim.path});
  EXPECT_TRUE(Contains(text.out, "busy: held by sleep (pid " + std::to_string(holder.pid) + ")"))
      << text.out;

  if (geteuid() == 0) {
    // Another user sees no holder of root's, and says it cannot see them.
    const Result nobody = Kavro({"--json", "ports", sim.path}, [] {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    });
    ASSERT_EQ(nobody.status, 0) << nobody.err;
    const Json n = Json::parse(nobody.out).at(0);
    // An empty list alone would read as a free port. This field separates "nobody holds it" from
    // "some processes could not be looked into".
    EXPECT_EQ(n["holdersComplete"], false) << n;
    EXPECT_EQ(n["holders"], Json::array()) << n;
  }
}

TEST(Ports, ReadsLocksByIdLinksAndTheLatencyTimerAndNeverWritesThem) {
  SimProcess sim;
  char real[PATH_MAX];
  ASSERT_NE(realpath(sim.path.c_str(), real), nullptr);
  // For a terminal /dev/pts/5 the index is 5, the lock file is LCK..pts_5, with the slash below
  // /dev turned into an underscore, and the timer lies under devices/5.
  const std::string node = real, index = node.substr(node.rfind('/') + 1);
  const std::string root = testing::TempDir() + "kavro-ports-root-" + std::to_string(getpid());
  const std::string lock = root + "/var/lock/LCK..pts_" + index;
  const std::string by_id = root + "/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0";
  const std::string timer = root + "/sys/bus/usb-serial/devices/" + index + "/latency_timer";
  // mkdir makes one level at a time, so parents come before their children; the empty first entry
  // is the root directory itself.
  for (const std::string &dir : std::vector<std::string>{
           "", "/var", "/var/lock", "/dev", "/dev/serial", "/dev/serial/by-id", "/sys", "/sys/bus",
           "/sys/bus/usb-serial", "/sys/bus/usb-serial/devices",
           "/sys/bus/usb-serial/devices/" + index})
    ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0) << dir;
  ASSERT_EQ(symlink(node.c_str(), by_id.c_str()), 0);

  char ascii[16];
  // The number is padded with spaces to ten characters: PID 1234 gives six spaces, 1234 and a
  // newline. These 11 characters and the closing zero fit the buffer of 16.
  std::snprintf(ascii, sizeof ascii, "%10d\n", static_cast<int>(getpid()));
  const int gone = GonePid();
  // The second lock format is the raw bytes of an int in the machine's own byte order, which may
  // contain zeros, so the length is passed explicitly.
  const std::string binary(reinterpret_cast<const char *>(&gone), sizeof gone);
  const struct {
    const char *name;
    std::string lock; // the lock file's bytes; empty: a link to a file naming this process
    Json pid;         // as listed; a link is not followed, nothing listed
    bool stale, busy;
  } cases[] = {
      {"ten ASCII digits naming this process", ascii, getpid(), false, true},
      {"a binary int naming a process that is gone", binary, gone, true, false},
      {"no PID in it", "not a pid\n", nullptr, true, false},
      {"a link to a lock elsewhere", "", Json(), false, false},
  };
  for (const auto &c : cases) {
    if (c.lock.empty()) {
      // The target names this live process. Were the link followed, the port would be reported
      // busy, so the expected false and the empty list show that it was not.
      WriteFile(root + "/elsewhere", ascii);
      ASSERT_EQ(symlink((root + "/elsewhere").c_str(), lock.c_str()), 0);
    } else {
      WriteFile(lock, c.lock);
    }
    // The content is kept from before the run for comparison afterwards. In the link case this
    // reads the target, so a change made through the link would be noticed too.
    const std::string bytes = ReadFile(lock);
    const Result r = PortsUnder(root, {"--json", "ports", sim.path});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    const Json d = Json::parse(r.out).at(0);
    EXPECT_EQ(d["busy"], c.busy) << c.name << ": " << d;
    if (c.lock.empty()) {
      EXPECT_EQ(d["locks"], Json::array()) << c.name << ": " << d;
    } else {
      ASSERT_EQ(d["locks"].size(), 1u) << c.name << ": " << d;
      EXPECT_EQ(d["locks"][0]["path"], lock) << c.name;
      EXPECT_EQ(d["locks"][0]["pid"], c.pid) << c.name << ": " << d;
      EXPECT_EQ(d["locks"][0]["stale"], c.stale) << c.name << ": " << d;
    }
    EXPECT_EQ(ReadFile(lock), bytes) << c.name << ": the lock was changed";
    // The name must be free for the next case, since symlink fails on an existing name. For a link
    // this removes the link and leaves its target.
    unlink(lock.c_str());
  }

  // The by-id link is the port of the unit line; -b and -a are its rate and address.
  const struct {
    const char *timer;
    Json ms;
    bool advice;
  } timers[] = {{"16\n", 16, true}, {"1\n", 1, false}, {"", nullptr, false}};
  for (const auto &t : timers) {
    // On the first pass there is no such file and the failure is ignored. The empty entry writes
    // none afterwards, so it tests a missing timer: null in the output and no advice.
    unlink(timer.c_str());
    if (*t.timer) WriteFile(timer, t.timer);
    const Json d =
        Json::parse(PortsUnder(root, {"--json", "-b", "19200", "-a", "3", "ports", sim.path}).out)
            .at(0);
    EXPECT_EQ(d["byId"], by_id);
    // The suggested configuration uses the by-id link although the tool was given another path,
    // and takes over the 19200 and 3 from the command line. The text run below passes neither and
    // so shows the defaults, 9600 and 0.
    EXPECT_EQ(d["config"], Json::parse("{\"name\": \"CardReader1\", \"port\": \"" + by_id +
                                       "\", \"rate\": 19200, \"address\": 3}"))
        << d;
    EXPECT_EQ(d["latencyTimerMs"], t.ms) << t.timer;
    const std::string text = PortsUnder(root, {"ports", sim.path}).out;
    EXPECT_TRUE(Contains(text, "kavrod --unit " + by_id + ",name=CardReader1,rate=9600,address=0"))
        << text;
    // Advice is expected for 16 ms and not for 1 ms, the value it would set. It is only printed
    // text; the tool is not expected to write to the timer.
    EXPECT_EQ(Contains(text, "echo 1 > " + timer), t.advice) << text;
    EXPECT_EQ(Contains(text, "ATTR{latency_timer}=\"1\""), t.advice) << text;
  }
  std::string cleanup = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

namespace {

// Waits (up to a generous deadline) until the file holds the text.
bool WaitForText(const std::string &path, const std::string &text) {
  // The file is only added to, so text once found stays found. Each wait therefore needs text that
  // did not appear at an earlier step, such as a card state that differs between the two units.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (Contains(ReadFile(path), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

} // namespace

TEST(Watch, ReopensThePortWhenTheLineComesBack) {
  const std::string link = testing::TempDir() + "kavro-watch-unit-" + std::to_string(getpid());
  const std::string out = link + ".out";
  auto first = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
  ASSERT_EQ(first->path, link);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams share one open file and so one write position. Opening the file twice would let
    // messages on stderr and lines on stdout overwrite each other.
    dup2(o, STDOUT_FILENO);
    dup2(o, STDERR_FILENO);
    Exec({KAVRO_TOOL, "-p", link, "watch", "--interval", "50"});
  }
  // The first state proves that the tool has the port open before the unit is taken away.
  // Otherwise the test could measure a failed first open instead of a lost line.
  EXPECT_TRUE(WaitForText(out, "31 31 30 30 33 30")) << ReadFile(out);
  // The unit goes away (its pseudo-terminal hangs up, its link is removed),
  // and another comes on the same link, with no card.
  first->Stop();
  // The second unit starts only after the loss has been reported, so the tool is sure to have seen
  // the gap.
  EXPECT_TRUE(WaitForText(out, "reopening " + link)) << ReadFile(out);
  SimProcess second({"--link", link, "-c", "none"});
  ASSERT_EQ(second.path, link);
  EXPECT_TRUE(WaitForText(out, "reopened " + link)) << ReadFile(out);
  EXPECT_TRUE(WaitForText(out, "30 31 30 30 33 30")) << ReadFile(out);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::vector<std::string> lines = Lines(ReadFile(out));
  std::vector<std::string> said; // what follows each time stamp
  // Lines without a time stamp, such as messages from stderr, are left out. The length is tested
  // first, which keeps the index and the substr within the line.
  for (const std::string &l : lines)
    if (l.size() > 14 && l[2] == ':') said.push_back(l.substr(14));
  // The least that must be there is the first state, the loss, the reopening and the new state.
  ASSERT_GE(said.size(), 4u) << ReadFile(out);
  EXPECT_EQ(said.front(), "31 31 30 30 33 30") << ReadFile(out);
  // Six bytes of two digits with five spaces between them make 17 characters; text after them is
  // ignored. The last stamped line must be the new unit's state, so the old state may not come
  // back after the reopening.
  EXPECT_EQ(said.back().substr(0, 17), "30 31 30 30 33 30") << ReadFile(out);
  // Once lost, once reopened; no endless "still trying".
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string &l) { return Contains(l, "line lost"); }),
            1)
      << ReadFile(out);
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string &l) { return Contains(l, "reopened"); }),
            1)
      << ReadFile(out);
  EXPECT_TRUE(second.pid > 0);
  second.Stop();
  EXPECT_TRUE(Contains(second.Log(), "rx: 02")) << "the new unit was polled";
  unlink(out.c_str());
}
