// The command-line conventions that kavro, kavro-sim and kavrod share:
// --version, exit status 64 for every usage error, a "did you mean" for a
// command or option that is not understood, and for a program with
// commands a `help` command and help when run bare.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Validator;
} // namespace CLI

namespace kavro::cli {

// EX_USAGE of sysexits.h: the command line was not understood.
inline constexpr int kExitUsage = 64;

// "kavro 3.5.0 (library Kavro_DLL_V3.05)": the project version and the
// text of the library's version operation.
std::string VersionLine(const std::string &program);

// Names the app `program` and adds --version. For an app with commands,
// call it after adding them: it adds `help [COMMAND]` as the last one.
void SetConventions(CLI::App &app, const std::string &program);

// Parses the command line. Returns nothing when the program goes on, or
// the status to exit with: 0 after --help, --version, `help` or a bare
// run of a program with commands; 64 after a usage error, reported on
// standard error.
std::optional<int> Parse(CLI::App &app, int argc, const char *const *argv);

// A check for an option whose empty value would read as the option not
// given: refuses "" as a usage error.
CLI::Validator NotEmpty();

// Reports a usage error found after parsing ("program: message") and
// returns 64.
int UsageError(const CLI::App &app, const std::string &message);

// The message of the last usage error reported (by Parse or UsageError),
// for a program that also shows it in another form; empty when none.
const std::string &LastUsageMessage();

// The name among `names` closest to `word`: within a small edit distance
// (an adjacent swap counts as one edit), or else the first that `word` of
// at least three characters begins. Empty when none is close.
std::string ClosestName(const std::string &word, const std::vector<std::string> &names);

} // namespace kavro::cli
