// kavro shell: opens the session once and runs line after line on it, each
// parsed by the command line's own table, so that a line reads and fails as
// the same command would on the command line. The built-in simulated unit
// keeps its state from line to line.
#include "shell.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "command_line.h"
#include "guard.h"
#include "parser.h"
#include "shell_reader.h"

namespace kavro::tool {

namespace {

// Also printed before each script line that is run, so a script's output reads like a typed
// session.
constexpr char kPrompt[] = "kavro> ";
constexpr char kLineHelp[] =
    "kavro shell: each line is a kavro command as on the command line, without the options that "
    "choose the unit (the shell's session is open already); -v and --json may be given per line.";
constexpr char kLineFooter[] = "quit, exit or end of input (Ctrl-D) ends the shell.";

// Filled by the option parser and read by Shell. They live at namespace scope because the parser
// keeps references to them after the function that adds the options has returned.
std::string g_script;
bool g_keep_going = false;

// For " state \r" first is 1 and the last kept position 5, so 5 characters remain. Dropping the
// carriage return lets scripts with Windows line ends run; blank text returns early, since substr
// would throw on npos.
std::string Trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

class StreamReader : public LineReader {
public:
  // The stream is borrowed and must outlive the reader; Shell declares its script before the
  // reader for that reason.
  StreamReader(std::istream &in, std::string prompt) : in_(in), prompt_(std::move(prompt)) {}
  ShellLine Read() override {
    if (!prompt_.empty()) std::cout << prompt_ << std::flush;
    ShellLine line;
    // Reading from the buffer takes one character at a time, so the length limit holds while a
    // line is being gathered.
    std::streambuf *buf = in_.rdbuf();
    bool any = false;
    for (;;) {
      const int c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
      if (c == std::char_traits<char>::eof()) {
        // A last line without a newline is still handed out as text; the following Read then
        // reports the end.
        line.kind = any ? ShellLine::Text : ShellLine::End;
        return line;
      }
      any = true;
      if (c == '\n') break;
      // Tested after the newline and before the append: 4096 characters and a newline pass, a
      // 4097th character does not. The rest of the long line stays in the stream, so a caller that
      // read on would take its tail for a command.
      if (line.text.size() >= kLongestShellLine) {
        line.kind = ShellLine::TooLong;
        return line;
      }
      line.text.push_back(static_cast<char>(c));
    }
    line.kind = ShellLine::Text;
    return line;
  }

private:
  std::istream &in_;
  std::string prompt_;
};

enum class LineEnd { Go, Quit };

// Runs one line; status: its exit status as the command's on the command line.
LineEnd RunLine(const std::string &text, const Settings &base, int &status) {
  status = kExitOk;
  // A NUL would cut a word short where the command line ends it: another
  // command could run than the line shows.
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast, which would refuse UTF-8 text.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t') {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", byte);
      std::cerr << "kavro: the line holds the control character " << code << ": not run\n";
      status = kExitUsage;
      return LineEnd::Go;
    }
  }
  std::vector<std::string> words = CLI::detail::split_up(text);
  if (words.empty()) return LineEnd::Go;
  // These words end the shell when they stand alone; "quit now" goes to the parser like any other
  // line.
  if (words.size() == 1 && (words[0] == "quit" || words[0] == "exit")) return LineEnd::Quit;
  // A new parser and ParsedLine per line keep the options of one line from carrying over to the
  // next.
  CLI::App app{kLineHelp};
  app.footer(kLineFooter);
  ParsedLine line;
  AddCommandLine(app, line, false);
  cli::SetConventions(app, "kavro");
  words.insert(words.begin(), "kavro");
  // A value here means the line is finished with and carries its status; without one, line.chosen
  // is set and may be dereferenced below.
  if (const std::optional<int> parsed = ParseArguments(app, words, base.json)) {
    status = *parsed;
    return LineEnd::Go;
  }
  const Subcommand &chosen = *line.chosen;
  if (chosen.name == "shell") {
    status = cli::UsageError(app, "this is a shell already");
  } else if (chosen.name == "ports" || chosen.name == "scan") {
    status = cli::UsageError(app, "'" + chosen.name +
                                      "' opens other ports than the shell's: run it outside "
                                      "the shell");
  } else {
    // Working on a copy confines -v and --json to this line, while a flag given to the shell
    // itself stays on. The copy also carries shell_session, through which UseSession finds the
    // open session.
    Settings s = base;
    s.trace = s.trace || line.settings.trace;
    s.json = s.json || line.settings.json;
    status = RunChosen(app, chosen, s, line.chosen_values());
  }
  // Lost output ends the shell even with --keep-going, since the results of later lines could not
  // be shown either.
  if (!FlushOutput()) {
    std::cerr << "kavro: cannot write the output: " << std::strerror(errno) << "\n";
    status = kExitFailure;
    return LineEnd::Quit;
  }
  return LineEnd::Go;
}

int Shell(const Settings &s) {
  std::ifstream script;
  // The script is opened before the session, so an unreadable one is reported without touching the
  // port.
  if (!g_script.empty()) {
    std::error_code ec;
    // On some systems a stream opens a directory without error and then reads nothing, which would
    // pass for an empty script.
    if (std::filesystem::is_directory(g_script, ec))
      throw OpenError("cannot read the script " + g_script + ": a directory");
    script.open(g_script, std::ios::binary);
    if (!script)
      throw OpenError("cannot read the script " + g_script + ": " + std::strerror(errno));
  }
  const uint8_t address = ParseAddress(s.address, "the address (-a)");
  Settings base = s;
  base.shell_session = OpenSession(s, address, s.baud.empty() ? 0 : ParseRate(s.baud), false);

  std::unique_ptr<LineReader> reader;
  bool interactive = false;
  if (script.is_open()) {
    reader = PlainReader(script, "");
  } else if ((reader = TerminalReader(kPrompt))) {
    interactive = true;
  } else {
    reader = PlainReader(std::cin, "");
  }
  int worst = kExitOk;
  // Blank lines and comments are counted too, so the number in a message matches the line in the
  // script.
  for (size_t number = 1;; ++number) {
    const ShellLine line = reader->Read();
    if (line.kind == ShellLine::End) break;
    if (line.kind != ShellLine::Text) {
      std::cerr << "kavro: line " << number << " is longer than " << kLongestShellLine
                << " characters: the shell stops\n";
      worst = std::max(worst, kExitUsage);
      break;
    }
    const std::string text = Trimmed(line.text);
    // A # starts a comment at the head of a line; further on it is part of the command.
    if (text.empty() || text[0] == '#') continue;
    if (script.is_open()) {
      std::cout << kPrompt << text << "\n";
      // Flushed so that the echoed line comes out before the command waits for the unit or writes
      // to stderr.
      FlushOutput();
    }
    int status = kExitOk;
    const LineEnd end = RunLine(text, base, status);
    // At a terminal a failed command neither ends the shell nor changes its status. With script
    // statuses 0, 1, 0, 2 the run stops at the second line and returns 1; with --keep-going it
    // reaches the end and returns 2.
    if (!interactive) worst = std::max(worst, status);
    if (end == LineEnd::Quit || (!interactive && status != kExitOk && !g_keep_going)) break;
  }
  return worst;
}

} // namespace

std::unique_ptr<LineReader> PlainReader(std::istream &in, std::string prompt) {
  return std::make_unique<StreamReader>(in, std::move(prompt));
}

std::vector<std::string> CompletionWords(const std::vector<std::string> &before) {
  std::vector<std::string> command;
  // Options are dropped, so "-v capture" completes like "capture".
  for (const std::string &w : before)
    if (!w.empty() && w[0] != '-') command.push_back(w);
  std::vector<std::string> words;
  const std::vector<Subcommand> &table = Subcommands();
  if (command.empty() || (command.size() == 1 && command[0] == "help")) {
    for (const Subcommand &t : table)
      words.push_back(t.name);
    if (command.empty()) words.insert(words.end(), {"help", "quit", "exit"});
  } else if (command.size() == 1) {
    // A command whose first parameter has no fixed choices offers nothing, as does a line with two
    // or more command words.
    for (const Subcommand &t : table)
      if (t.name == command[0] && !t.params.empty()) words = t.params[0].choices;
  }
  std::sort(words.begin(), words.end());
  return words;
}

void AddShellSubcommand(std::vector<Subcommand> &table) {
  Subcommand sc;
  sc.name = "shell";
  sc.help = "run commands line by line on one open session (the built-in simulated unit keeps "
            "its state); quit, exit or Ctrl-D ends it";
  sc.add_options = [](CLI::App &sub) {
    sub.add_option("--script", g_script,
                   "run the lines of FILE (# comments and blank lines skipped), each shown as "
                   "'kavro> LINE' before its output; stops at the first line that fails, with "
                   "its status")
        ->check(cli::NotEmpty());
    sub.add_flag("--keep-going", g_keep_going,
                 "with --script or piped lines: run every line; the status is the worst");
  };
  sc.run = [](const Settings &s, const std::vector<std::string> &) { return Shell(s); };
  table.push_back(sc);
}

} // namespace kavro::tool
