/*
 * Parses a command line with CLI11 but words the failures itself, so that a caller gets either
 * nothing, meaning go on, or an exit status. SetConventions prepares the app, and Parse later
 * recognises by name the help command added there. After a failed parse the arguments CLI11 left
 * over are looked at first, and the commands given on the line decide which names ClosestName may
 * suggest; the exception's own text serves only when nothing was left over. Usage errors end in
 * UsageError, which prints the message and keeps it for LastUsageMessage.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

#include "Kavro_DLL.h"

namespace kavro::cli {

namespace {

constexpr char kHelpCommand[] = "help";

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values that
  // a non-ASCII byte has where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Edits (insert, delete, replace, swap of two neighbours) from a to b.
size_t Distance(const std::string &a, const std::string &b) {
  // d[i][j] holds the edits from the first i letters of a to the first j of b, so row 0 and column
  // 0 are pure inserts and deletes.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      // With "hlep" and "help", i = j = 3 finds "le" against "el" and takes d[1][1] + 1 = 1;
      // without this step the result would be 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// With a filter, get_subcommands goes through the commands the app declares; without one, as in
// GivenChain, it returns those found on the line.
std::vector<const CLI::App *> AllCommands(const CLI::App &app) {
  return app.get_subcommands([](const CLI::App *) { return true; });
}

// The app and the command given on its line, that command's own, and so on.
std::vector<const CLI::App *> GivenChain(const CLI::App &app) {
  std::vector<const CLI::App *> chain{&app};
  while (!chain.back()->get_subcommands().empty())
    chain.push_back(chain.back()->get_subcommands().front());
  return chain;
}

std::string PathOf(const std::vector<const CLI::App *> &chain) {
  std::string path;
  for (const CLI::App *a : chain)
    path += (path.empty() ? "" : " ") + a->get_name();
  return path;
}

std::string Quoted(const std::string &s) { return "'" + s + "'"; }

std::string Suggestion(const std::string &closest, const std::string &path, const char *what) {
  return closest.empty() ? "; " + Quoted(path + " --help") + " lists the " + what
                         : "; did you mean " + Quoted(closest) + "?";
}

int UnknownCommand(const std::vector<const CLI::App *> &chain, const std::string &word) {
  std::vector<std::string> names;
  for (const CLI::App *c : AllCommands(*chain.back()))
    names.push_back(c->get_name());
  return UsageError(*chain.front(),
                    "unknown command " + Quoted(word) +
                        Suggestion(ClosestName(word, names), PathOf(chain), "commands"));
}

// Reports the first argument CLI11 left over, if there is one: an option
// no command on the line has, a command the program lacks, or one argument
// too many.
std::optional<int> ReportLeftOver(const CLI::App &app) {
  const std::vector<std::string> left = app.remaining(true);
  if (left.empty()) return std::nullopt;
  const std::string &word = left.front();
  const std::vector<const CLI::App *> chain = GivenChain(app);
  if (word.size() > 1 && word[0] == '-') {
    // The value is cut off, so "--prot=X" is compared and reported as "--prot".
    const std::string name = word.substr(0, word.find('='));
    const std::string bare = name.substr(name.find_first_not_of('-'));
    // A one-letter option is one edit from every other: no guess for it.
    std::string closest;
    if (name.rfind("--", 0) == 0 || bare.size() > 1) {
      std::vector<std::string> longs;
      for (const CLI::App *a : chain)
        for (const CLI::Option *o : a->get_options())
          for (const std::string &l : o->get_lnames())
            longs.push_back(l);
      // CLI11 keeps long names without their dashes, so the bare word is compared and the dashes
      // are put back afterwards.
      closest = ClosestName(bare, longs);
      if (!closest.empty()) closest = "--" + closest;
    }
    return UsageError(app, "unknown option " + Quoted(name) +
                               Suggestion(closest, PathOf(chain), "options"));
  }
  if (!AllCommands(*chain.back()).empty()) return UnknownCommand(chain, word);
  return UsageError(app, "unexpected argument " + Quoted(word) + "; see " +
                             Quoted(PathOf(chain) + " --help"));
}

// The help of the app or of one of its commands, not that of the command
// given on the line (which is `help`).
std::string HelpOf(const CLI::App &app, const CLI::App *command = nullptr) {
  const CLI::App &of = command ? *command : app;
  const std::string path = command ? app.get_name() + " " + command->get_name() : app.get_name();
  return of.get_formatter()->make_help(&of, path, CLI::AppFormatMode::Normal);
}

} // namespace

std::string VersionLine(const std::string &program) {
  // Zeroed so that a call that writes nothing leaves an empty text; strnlen keeps the read inside
  // the buffer if no terminator is there.
  char library[KV_VERSION_SIZE] = {};
  Kavro_GetSysVerion(nullptr, library);
  return program + " " + KAVRO_PROJECT_VERSION + " (library " +
         std::string(library, strnlen(library, sizeof library)) + ")";
}

void SetConventions(CLI::App &app, const std::string &program) {
  app.name(program);
  app.set_version_flag("--version", VersionLine(program),
                       "print the program's version and the library's, and exit");
  if (AllCommands(app).empty()) return;
  // Zero commands are allowed so that CLI11 does not throw on a bare run, which Parse answers with
  // the help and status 0.
  app.require_subcommand(0, 1);
  CLI::App *help =
      app.add_subcommand(kHelpCommand, "print this help, or that of COMMAND, and exit");
  help->add_option("COMMAND")->description("the command whose help to print");
}

std::optional<int> Parse(CLI::App &app, int argc, const char *const *argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    return app.exit(e); // --help, --version: 0
  } catch (const CLI::ParseError &e) {
    if (std::optional<int> status = ReportLeftOver(app)) return status;
    return UsageError(app, std::string(e.what()) + "; see " +
                               Quoted(PathOf(GivenChain(app)) + " --help"));
  }
  if (AllCommands(app).empty()) return std::nullopt;
  const std::vector<CLI::App *> given = app.get_subcommands();
  if (given.empty()) {
    // Arguments without a command are an error; only a run with none at all gets the help.
    if (argc > 1)
      return UsageError(app, "a command is required; " + Quoted(app.get_name() + " --help") +
                                 " lists them");
    std::cout << HelpOf(app);
    return 0;
  }
  if (given.front()->get_name() != kHelpCommand) return std::nullopt;
  const CLI::Option *wanted = given.front()->get_option("COMMAND");
  if (wanted->count() == 0) {
    std::cout << HelpOf(app);
    return 0;
  }
  const std::string name = wanted->as<std::string>();
  for (const CLI::App *c : AllCommands(app)) {
    if (c->get_name() == name) {
      std::cout << HelpOf(app, c);
      return 0;
    }
  }
  // The chain is the app alone, since GivenChain would end at `help`, which has no commands of its
  // own to suggest.
  return UnknownCommand({&app}, name);
}

CLI::Validator NotEmpty() {
  // CLI11 reads an empty return as accepted and any other text as the reason for refusal.
  return CLI::Validator(
      [](std::string &value) { return value.empty() ? std::string("must not be empty") : ""; }, "");
}

namespace {
std::string g_last_usage_message;
} // namespace

int UsageError(const CLI::App &app, const std::string &message) {
  std::cerr << app.get_name() << ": " << message << "\n";
  g_last_usage_message = message;
  return kExitUsage;
}

const std::string &LastUsageMessage() { return g_last_usage_message; }

std::string ClosestName(const std::string &word, const std::vector<std::string> &names) {
  const std::string typed = Lower(word);
  // Longer words may differ more: 1 edit up to 4 letters, 2 up to 8, 3 beyond. Starting
  // best_distance at limit + 1 lets the strict comparison below accept exactly limit edits, and of
  // equally close names the first stays.
  const size_t limit = typed.size() <= 4 ? 1 : typed.size() <= 8 ? 2 : 3;
  std::string best;
  size_t best_distance = limit + 1;
  for (const std::string &n : names) {
    const size_t d = Distance(typed, Lower(n));
    // Fewer edits than letters: something of the word is left.
    if (d < best_distance && d < typed.size()) {
      best = n;
      best_distance = d;
    }
  }
  if (!best.empty() || typed.size() < 3) return best;
  // Catches abbreviations too short for the edit limit: "que" is 7 edits from "querystate" but
  // begins it. The length check above also keeps an empty word from matching every name.
  for (const std::string &n : names)
    if (Lower(n).rfind(typed, 0) == 0) return n;
  return "";
}

} // namespace kavro::cli
