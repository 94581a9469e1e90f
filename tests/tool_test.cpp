// The kavro tool run as a process, against its built-in simulated unit and
// against a kavro-sim process: exit statuses, output, JSON, usage errors.
#include <nlohmann/json.hpp>

#include "commands/byte_grammar.h"
#include "process_fixture.h"

// Starts the tool as a process for each check and reads its exit status, stdout and stderr.
// Without -p the tool talks to its built-in unit; where the bytes on the line matter, a SimProcess
// gives it a path and keeps a log. The statuses tested are 0 for success, 1 for a refusal by the
// unit, 2 for a failed line or port and 64 for a usage error. Tests that nothing was sent stop the
// simulator first and then look for "rx:" in its log.
TEST(Tool, RunsEachCommandAgainstTheBuiltInUnit) {
  const struct {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"state"}, "state: KV_OK"},
      {{"reset"}, "reset: KV_OK"},
      {{"capture", "back"}, "capture back: KV_OK"},
      {{"capture", "out"}, "capture out: KV_OK"},
      {{"eject", "front"}, "eject front: KV_OK"},
      {{"eject", "out"}, "eject out: KV_OK"},
      {{"enable", "'1'"}, "enable: KV_OK"},
      {{"auto-eject-time", "0x35"}, "auto-eject-time: KV_OK"},
      {{"termination-pos", "0"}, "termination-pos: KV_OK"},
      {{"enable", "1"}, "enable: KV_OK"},
      {{"baud", "19200"}, "baud: KV_OK"},
      {{"get-address"}, "get-address: KV_OK"},
      {{"-a", "3", "set-address", "7"}, "set-address: KV_OK"},
      {{"init", "5", "'1'", "'2'"}, "init: KV_OK"},
      {{"-b", "9600", "state"}, "state: KV_OK"},
  };
  // Each run is a new process with its own built-in unit, so an address or baud rate set by one
  // case does not reach the next.
  for (const auto &c : cases) {
    const Result r = Kavro(c.args);
    EXPECT_EQ(r.status, 0) << c.line << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.line)) << r.out;
    // The notice belongs on stderr, which keeps stdout to the command's own result.
    EXPECT_TRUE(Contains(r.err, "built-in simulated unit")) << r.err;
  }
  const Result v = Kavro({"-v", "state"});
  // The last byte is the XOR of the nine before it: 02 30 30 30 33 41 50 30 03 combine to 23. A
  // change to any byte of the frame changes it too.
  EXPECT_TRUE(Contains(v.out, "TX: 02 30 30 30 33 41 50 30 03 23")) << v.out;
  EXPECT_TRUE(Contains(v.out, "simulated unit: card at the front, enabled")) << v.out;
  EXPECT_EQ(Kavro({"version"}).out, "Kavro_DLL_V3.05\n");
}

TEST(Tool, ReportsNegativeRepliesAndTimeOutsWithTheirExitStatus) {
  // The unit answers, but with a refusal, hence status 1. The code is printed in hex and decimal:
  // 0x45 is 69.
  const Result negative = Kavro({"--sim-fault", "negative=0x45", "state"});
  EXPECT_EQ(negative.status, 1);
  EXPECT_TRUE(Contains(negative.out, "unit code 0x45 (69)")) << negative.out;
  // The trace appears here without -v, unlike in a successful run, where -v asks for it.
  EXPECT_TRUE(Contains(negative.out, "TX: 02 30 30")) << "trace shown on failure";

  const Result timeout = Kavro({"--sim-fault", "silent", "reset"});
  EXPECT_EQ(timeout.status, 2);
  EXPECT_TRUE(Contains(timeout.out, "KV_ERR_PROTOCOL: no valid reply from the unit"));

  const Result bcc = Kavro({"--sim-fault", "bad-bcc", "state"});
  EXPECT_EQ(bcc.status, 2);
  EXPECT_TRUE(Contains(bcc.out, "KV_ERR_BCC"));

  // The port never opens, so there is no library result to print on stdout; the system's own error
  // text goes to stderr.
  const Result no_port = Kavro({"-p", "/dev/kavro-missing", "state"});
  EXPECT_EQ(no_port.status, 2);
  EXPECT_TRUE(Contains(no_port.err, "No such file or directory")) << no_port.err;
}

// With --json every failure is one JSON object on stdout, told in the same
// words as text on stderr: a unit's refusal and a line failure with the
// library's result and trace, a usage error and an open failure with none.
TEST(Tool, JsonFailuresAreOneObjectWithTheTextOnStderr) {
  using Json = nlohmann::json;
  const struct {
    const char *kind;
    std::vector<std::string> args;
    int status;
    // A number when the library was called: the unit's code for a refusal (0x45) or a negative
    // value for a line failure (-1).
    Json result; // null: none from the library
    const char *name;
    const char *message; // part of the message, also on stderr
    bool traced;
  } cases[] = {
      {"refusal",
       {"--sim-fault", "negative=0x45", "state"},
       1,
       0x45,
       "UNIT_CODE",
       "unit code 0x45 (69)",
       true},
      {"line failure",
       {"--sim-fault", "nak", "state"},
       2,
       -1,
       "KV_ERR_PROTOCOL",
       "KV_ERR_PROTOCOL: no valid reply from the unit",
       true},
      {"usage, after parsing", {"enable", "49"}, 64, nullptr, "usage", "not '49'", false},
      {"usage, in parsing", {"stat"}, 64, nullptr, "usage", "did you mean 'state'?", false},
      {"open",
       {"-p", "/dev/kavro-missing", "state"},
       2,
       nullptr,
       "open",
       "/dev/kavro-missing: No such file or directory",
       false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Kavro(args);
    EXPECT_EQ(r.status, c.status) << c.kind << ": " << r.err;
    // Counted before parsing: a second line would make the parser throw, and the failure would
    // then not show the output.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.kind << ": " << r.out;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j.at("result"), c.result) << c.kind << ": " << r.out;
    EXPECT_EQ(j.at("name"), c.name) << c.kind << ": " << r.out;
    const std::string message = j.at("message");
    EXPECT_TRUE(Contains(message, c.message)) << c.kind << ": " << message;
    // The whole message from the JSON is looked up in stderr, not just the expected part, so the
    // two wordings cannot drift apart.
    EXPECT_TRUE(Contains(r.err, message)) << c.kind << ": the text says the same: " << r.err;
    // A usage or open failure happens before any exchange, so its trace is present but empty.
    EXPECT_EQ(j.at("trace").empty(), !c.traced) << c.kind << ": " << r.out;
    if (c.traced) {
      // rfind with position 0 can match only at the start, so this asks whether the first trace
      // entry begins with the sent frame.
      EXPECT_EQ(j["trace"][0].get<std::string>().rfind("TX: 02 30 30", 0), 0u) << c.kind;
    }
  }
}

TEST(Tool, RunsAgainstAKavroSimProcess) {
  // The faults are used up in the order given, one for each command: the first run is refused, the
  // second gets no answer, and the third finds a healthy unit. Changing the order of the runs
  // below changes their results.
  SimProcess sim({"--fault", "negative=E", "--fault", "silent"});
  ASSERT_FALSE(sim.path.empty());
  const Result negative = Kavro({"-p", sim.path, "state"});
  EXPECT_EQ(negative.status, 1) << negative.out << negative.err;
  EXPECT_TRUE(Contains(negative.out, "unit code 0x45 (69)"));
  EXPECT_FALSE(Contains(negative.err, "built-in"));
  const Result timeout = Kavro({"-p", sim.path, "reset"});
  EXPECT_EQ(timeout.status, 2);
  const Result ok = Kavro({"-p", sim.path, "--json", "state"});
  EXPECT_EQ(ok.status, 0);
  // Compares the start of the object as text, which also fixes the order of its keys.
  EXPECT_EQ(
      ok.out.rfind("{\"command\":\"state\",\"result\":0,\"name\":\"KV_OK\",\"data\":\"3131", 0), 0u)
      << ok.out;
  // The simulator received the same frame that the tool's trace shows for the built-in unit.
  EXPECT_TRUE(Contains(sim.Log(), "rx: 02 30 30 30 33 41 50 30 03 23"));
}

TEST(Tool, UsageErrorsExit64AndSendNothing) {
  SimProcess sim;
  // The values lie just outside what is accepted, such as address 16 where 15 is the last, or have
  // the wrong form. "49" is refused although "1" is a valid byte, because decimal numbers are not
  // part of the grammar. The empty entry still gets -p in front, and options without a command are
  // an error, while a bare kavro prints the help.
  const std::vector<std::vector<std::string>> cases = {
      {"-a", "16", "state"},
      {"enable", "256"},
      {"enable", "x1"},
      {"enable", "49"},
      {"enable", "0x"},
      {"baud", "57600"},
      {"-b", "115200", "state"},
      {"set-address", "16"},
      {"init", "16", "1", "2"},
      {"capture", "sideways"},
      {"bogus"},
      {},
      {"state", "extra"},
      {"--no-such-option", "state"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"-p", sim.path};
    args.insert(args.end(), c.begin(), c.end());
    const Result r = Kavro(args);
    EXPECT_EQ(r.status, 64) << (c.empty() ? "(none)" : c.back()) << ": " << r.err;
  }
  // Stopped first so that the log covers all the runs above.
  sim.Stop();
  EXPECT_FALSE(Contains(sim.Log(), "rx:")) << sim.Log();
  // Asking for help is not a usage error, with or without a command.
  EXPECT_EQ(Kavro({"--help"}).status, 0);
  EXPECT_EQ(Kavro({"state", "--help"}).status, 0);
}

// The whole sequence runs in one process against one unit, so each step starts from the state the
// last one left. The closing text, "card captured, enabled", depends on the earlier enable and
// capture having taken effect.
TEST(Tool, DemoRunsTheGuidedSequence) {
  const Result r = Kavro({"demo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char *step :
       {"reset: KV_OK", "enable: KV_OK", "capture back: KV_OK", "eject front: KV_OK",
        "capture out: KV_OK", "get-address: KV_OK", "card captured, enabled"})
    EXPECT_TRUE(Contains(r.out, step)) << step;
}

TEST(Tool, OneByteGrammarForParameterBytesAndSimulatorFaults) {
  // A bare character, a quoted one and hex: the same byte everywhere.
  for (const char *byte : {"1", "'1'", "0x31"}) {
    const Result r = Kavro({"-v", "enable", byte});
    EXPECT_EQ(r.status, 0) << byte << r.err;
    EXPECT_TRUE(Contains(r.out, "TX: 02 30 30 30 33 45 4E 31 03 38")) << byte << r.out;
  }
  // Hex gives the byte's value, not a digit's character: 0x01 is sent as 01, where a bare 1 is
  // sent as 31. The check byte follows, 08 instead of 38.
  EXPECT_TRUE(Contains(Kavro({"-v", "enable", "0x01"}).out, "TX: 02 30 30 30 33 45 4E 01 03 08"));
  // The simulator's fault option must read its byte by the same rules, so all three spellings give
  // code 0x45.
  for (const char *code : {"E", "'E'", "0x45"}) {
    const Result r = Kavro({"--sim-fault", std::string("negative=") + code, "state"});
    EXPECT_EQ(r.status, 1) << code;
    EXPECT_TRUE(Contains(r.out, "unit code 0x45 (69)")) << code << r.out;
  }
}

// The byte grammar is said in one sentence everywhere a person reads it.
TEST(Tool, SaysTheByteGrammarInTheWordsOfTheParser) {
  const auto read = [](const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Taken from the parser's own header, so rewording it there fails this test until the help and
  // both documents say the same.
  const std::string sentence = kavro::commands::kByteGrammar;
  const struct {
    const char *where;
    std::string text;
  } places[] = {
      {"kavro --help", Kavro({"--help"}).out},
      {"the manual page", read(KAVRO_SOURCE_DIR "/packaging/man/kavro.1.in")},
      {"tool/README.md", read(KAVRO_SOURCE_DIR "/tool/README.md")},
  };
  for (const auto &p : places) {
    // A file that cannot be opened reads as an empty string. Stopping here tells a wrong path
    // apart from a text with different words.
    ASSERT_FALSE(p.text.empty()) << p.where;
    EXPECT_TRUE(Contains(p.text, sentence)) << p.where << " says it otherwise";
    EXPECT_FALSE(Contains(p.text, "(49,")) << p.where << ": the tool refuses decimal numbers";
  }
}

TEST(Tool, ListsTheCommandCatalogue) {
  const Result text = Kavro({"commands"});
  EXPECT_EQ(text.status, 0);
  for (const char *line : {"capture out", "Kavro_CaptureCardOut", "init ADDRESS P1 P2",
                           "Kavro_MacInit", "baud RATE", "Kavro_SetBaud"})
    EXPECT_TRUE(Contains(text.out, line)) << line;
  const Result json = Kavro({"--json", "commands"});
  EXPECT_EQ(json.status, 0);
  // Fixes the indentation, the order of the keys and the first entry of the list.
  EXPECT_EQ(json.out.rfind("[\n  {\n    \"name\": \"capture out\",\n    \"export\": "
                           "\"Kavro_CaptureCardOut\"",
                           0),
            0u)
      << json.out;
  size_t exports = 0;
  // Moving on by one character keeps find from returning the same match again. The quotes in the
  // search text keep the word out of the count where it stands inside a longer string.
  for (size_t at = 0; (at = json.out.find("\"export\"", at)) != std::string::npos; ++at)
    ++exports;
  // One for each catalogue entry, so adding or removing a command means changing this number.
  EXPECT_EQ(exports, 13u);
}

// The conventions kavro and kavro-sim share with kavrod (whose own cases
// are in service/tests): --version, help, and 64 for every usage error.
TEST(CommandLine, VersionNamesTheProgramItsVersionAndTheLibrarys) {
  std::string library = Kavro({"version"}).out; // the library's version operation, as is
  ASSERT_FALSE(library.empty());
  // Drops the line end, so that the version can stand inside the parentheses below. pop_back on an
  // empty string is undefined, hence the assertion before it.
  library.pop_back();
  for (const std::string program : {KAVRO_TOOL, KAVRO_SIM}) {
    // The program's name is what follows the last slash. Without a slash rfind gives npos, and
    // npos + 1 wraps to 0, which keeps the whole string.
    const std::string name = program.substr(program.rfind('/') + 1);
    const Result r = RunProcess({program, "--version"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, name + " " + KAVRO_PROJECT_VERSION + " (library " + library + ")\n");
    EXPECT_EQ(r.err, "") << name;
  }
}

TEST(CommandLine, BareKavroAndHelpPrintTheHelp) {
  const Result help = Kavro({"--help"});
  ASSERT_EQ(help.status, 0);
  // The usage text must begin right after the first line end, that is, on the second line, below a
  // line of introduction.
  EXPECT_EQ(help.out.find("Usage: kavro [OPTIONS]"), help.out.find('\n') + 1) << help.out;
  EXPECT_TRUE(Contains(help.out, "\n  help ")) << help.out;
  EXPECT_TRUE(Contains(help.out, "\n  --version ")) << help.out;
  // No arguments at all and the word help must both give the output of --help, byte for byte, on
  // stdout and with status 0.
  const std::vector<std::vector<std::string>> same = {{}, {"help"}};
  for (const auto &args : same) {
    const Result r = Kavro(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, help.out);
    EXPECT_EQ(r.err, "");
  }
  // help COMMAND: that command's own help.
  const Result capture = Kavro({"help", "capture"});
  EXPECT_EQ(capture.status, 0);
  // Two ways to ask for the same help; comparing them spares a second copy of the text here.
  EXPECT_EQ(capture.out, Kavro({"capture", "--help"}).out);
  EXPECT_TRUE(Contains(capture.out, "Usage: kavro capture")) << capture.out;
}

TEST(CommandLine, KavroUsageErrorsSayWhatWasNotUnderstoodAndSendNothing) {
  SimProcess sim;
  // A near miss gets a suggestion, whether from letter case, swapped letters, a missing dash or a
  // shortened name. A word close to nothing gets a pointer to the help instead. For
  // "--prot=/dev/null" only the option's name is quoted, not its value, and where a command was
  // recognised the hint names that command's help.
  const struct {
    std::vector<std::string> args;
    const char *message; // the whole first line of stderr
  } cases[] = {
      {{"stat"}, "kavro: unknown command 'stat'; did you mean 'state'?"},
      {{"STATE"}, "kavro: unknown command 'STATE'; did you mean 'state'?"},
      {{"cpature", "out"}, "kavro: unknown command 'cpature'; did you mean 'capture'?"},
      {{"get"}, "kavro: unknown command 'get'; did you mean 'get-address'?"},
      {{"help", "stat"}, "kavro: unknown command 'stat'; did you mean 'state'?"},
      {{"xyzzy"}, "kavro: unknown command 'xyzzy'; 'kavro --help' lists the commands"},
      {{"x"}, "kavro: unknown command 'x'; 'kavro --help' lists the commands"},
      {{"--prot", "/dev/null", "state"}, "kavro: unknown option '--prot'; did you mean '--port'?"},
      {{"--prot=/dev/null", "state"}, "kavro: unknown option '--prot'; did you mean '--port'?"},
      {{"-json", "state"}, "kavro: unknown option '-json'; did you mean '--json'?"},
      {{"watch", "--intervl", "9"},
       "kavro: unknown option '--intervl'; did you mean '--interval'?"},
      {{"-z", "state"}, "kavro: unknown option '-z'; 'kavro state --help' lists the options"},
      {{"state", "--no-such-option"},
       "kavro: unknown option '--no-such-option'; 'kavro state --help' lists the options"},
      {{"state", "extra"}, "kavro: unexpected argument 'extra'; see 'kavro state --help'"},
      {{"state", "reset"}, "kavro: unexpected argument 'reset'; see 'kavro state --help'"},
      {{"enable"}, "kavro: BYTE is required; see 'kavro enable --help'"},
      {{"-v"}, "kavro: a command is required; 'kavro --help' lists them"},
      {{"state", "-a"}, "kavro: --address: 1 required TEXT missing; see 'kavro state --help'"},
  };
  for (const auto &c : cases) {
    // The port is a working one, so a command sent in spite of the error would show in the
    // simulator's log.
    std::vector<std::string> args = {"-p", sim.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Kavro(args);
    EXPECT_EQ(r.status, 64) << c.message << "\n" << r.err;
    // The first line is compared whole, so extra words in it fail the test. If there is no line
    // end, find returns npos and substr takes all of stderr.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    EXPECT_EQ(r.out, "") << c.message;
  }
  sim.Stop();
  EXPECT_FALSE(Contains(sim.Log(), "rx:")) << sim.Log();
}

TEST(CommandLine, SimulatorUsageErrorsExit64WithoutALine) {
  const struct {
    std::vector<std::string> args;
    // Some entries stop after the option's name and leave the rest of the wording open.
    const char *message; // part of stderr
  } cases[] = {
      {{"--adress", "3"}, "kavro-sim: unknown option '--adress'; did you mean '--address'?"},
      {{"--fault-hlp"}, "kavro-sim: unknown option '--fault-hlp'; did you mean '--fault-help'?"},
      {{"--bogus"}, "kavro-sim: unknown option '--bogus'; 'kavro-sim --help' lists the options"},
      {{"extra"}, "kavro-sim: unexpected argument 'extra'; see 'kavro-sim --help'"},
      {{"--address", "16"}, "kavro-sim: --address: "},
      {{"--card", "sideways"}, "kavro-sim: --card: "},
      {{"--pace", "fast"}, "--pace"},
      {{"--link"}, "kavro-sim: --link: "},
      {{"--port", ""}, "kavro-sim: --port: must not be empty"},
      {{"--script", ""}, "kavro-sim: --script: must not be empty"},
      {{"--fault", "nonsense"}, "kavro-sim: unknown fault"},
      {{"--unit", "16"}, "the address must be 0 to 15"},
      {{"--unit", "1", "--unit", "1"}, "two units at address 1"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {KAVRO_SIM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A simulator that serves a line instead would run until stopped.
    const Result r = RunProcess(args, [] { alarm(10); });
    // The alarm set before the program starts stays pending across exec. A simulator that wrongly
    // begins to serve is ended by SIGALRM after 10 s and fails this check instead of hanging the
    // test.
    EXPECT_EQ(r.status, 64) << c.message << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    // Output on stdout would mean that a line had been set up before the arguments were refused.
    EXPECT_EQ(r.out, "") << "a line was made: " << r.out;
  }
}
