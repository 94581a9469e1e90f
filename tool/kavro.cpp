// kavro: drives a card unit command by command from a shell, through the
// library's exported functions, and shows what went over the line.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "command_line.h"
#include "commands/byte_grammar.h"
#include "guard.h"
#include "parser.h"
#include "platform.h"
#include "port/rate_text.h"
#include "protocol/hex_text.h"
#include "result_json.h"
#include "session.h"
#include "subcommands.h"

using namespace kavro::tool;

namespace {

// A usage error as JSON on stdout; its text went to stderr already.
void PrintUsageJson(const std::string &message) {
  nlohmann::ordered_json j;
  kavro::cli::PutFailure(j, std::nullopt, "usage", message);
  std::cout << j.dump() << "\n";
}

} // namespace

namespace kavro::tool {

// CLI11 writes into's fields through references during the parse, and the callbacks hold a pointer
// to into, so into must stay in place and alive until app has parsed.
void AddCommandLine(CLI::App &app, ParsedLine &into, bool session_options) {
  app.fallthrough(); // the global options may also follow the subcommand
  Settings &s = into.settings;
  if (session_options) {
    app.add_option("-p,--port", s.port, kPortHelp);
    app.add_option("-b,--baud", s.baud,
                   "open at this rate, one of " + kavro::port::RateListText() + "; default 9600");
    app.add_option("-a,--address", s.address, "unit address 0 to 15 (default 0)");
    app.add_option("--sim-fault", s.sim_faults, kSimFaultHelp);
    app.add_option("--service", s.service,
                   "run the command through a running kavrod instead of a port: "
                   "ws://HOST:PORT[/UNIT]");
    app.add_option("--token-file", s.token_file,
                   "with --service: the file whose first line is the service's token (or set "
                   "KAVRO_SERVICE_TOKEN)");
  }
  app.add_flag("-v,--trace", s.trace, "print the hex trace of every command");
  app.add_flag("--json", s.json, "print JSON: one object per command");

  const std::vector<Subcommand> &table = Subcommands();
  // Each list gets its full size before its elements are bound to options: growing it later could
  // move the strings that CLI11 refers to.
  into.values.assign(table.size(), {});
  for (size_t i = 0; i < table.size(); ++i) {
    const Subcommand &t = table[i];
    CLI::App *sub = app.add_subcommand(t.name, t.help);
    into.values[i].resize(t.params.size());
    for (size_t p = 0; p < t.params.size(); ++p) {
      CLI::Option *o = sub->add_option(t.params[p].name, into.values[i][p], t.params[p].help);
      o->required();
      if (!t.params[p].choices.empty()) o->check(CLI::IsMember(t.params[p].choices));
    }
    if (t.add_options) t.add_options(*sub);
    ParsedLine *target = &into;
    // chosen has to point into the table itself, because chosen_values() uses its distance from
    // the table's start as the index: the third entry selects values[2].
    sub->callback([target, &t] { target->chosen = &t; });
  }
}

std::optional<int> ParseArguments(CLI::App &app, const std::vector<std::string> &args, bool json) {
  std::vector<const char *> argv;
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  const std::optional<int> status =
      kavro::cli::Parse(app, static_cast<int>(argv.size()), argv.data());
  if (!status) return status;
  // The parse ends before the flags are read back: --json is looked for
  // on the line itself, up to a "--".
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i)
    json = json || args[i] == "--json";
  // Help has status 0 and so prints no JSON. In a usage error, "ports --json" asks for it, but
  // "ports -- --json" does not, unless the caller passed json as true.
  if (*status == kExitUsage && json) PrintUsageJson(kavro::cli::LastUsageMessage());
  return status;
}

int RunChosen(const CLI::App &app, const Subcommand &chosen, const Settings &s,
              const std::vector<std::string> &values) {
  // The OpenError and std::exception handlers only report and leave this value to be returned; a
  // usage error replaces it with its own status.
  int status = kExitFailure;
  try {
    // These look for ports on this machine; the service's units are its own.
    if (s.service_given && (chosen.name == "ports" || chosen.name == "scan"))
      throw UsageError{"kavro " + chosen.name +
                       " looks at this machine's ports, not through --service"};
    status = chosen.run(s, values);
  } catch (const UsageError &e) {
    status = kavro::cli::UsageError(app, e.message);
    if (s.json) PrintUsageJson(e.message);
  } catch (const OpenError &e) {
    ReportFailure(s, "open", e.what());
  } catch (const std::exception &e) {
    ReportFailure(s, "failure", e.what());
  }
  return status;
}

} // namespace kavro::tool

// The descriptors are put right before anything else can open one, and the interrupt handling
// starts before the command line is read. The parse then fills line, RunChosen runs the command,
// and the flush comes last, since buffered output can fail that late.
int main(int argc, char **argv) {
  const bool stdout_open = GuardStandardDescriptors();
  HandleInterrupts();
  CLI::App app{"kavro: drive a card capture and eject unit on a serial line, one command at a "
               "time, and see every byte that goes over the line. " +
               std::string(kNoPortHelp) + " Addresses are numbers 0 to 15; " +
               std::string(kavro::commands::kByteGrammar) + "."};
  ParsedLine line;
  AddCommandLine(app, line, true);
  // After the table: `help` is the conventions' own command, not one of it.
  kavro::cli::SetConventions(app, "kavro");

  // Help and usage errors end here. The code below dereferences chosen, so it relies on an empty
  // result meaning that a subcommand was picked.
  if (const std::optional<int> status =
          ParseArguments(app, std::vector<std::string>(argv, argv + argc)))
    return *status;
  Settings &s = line.settings;
  const Subcommand *chosen = line.chosen;
  // count() tells an option typed with its default value, such as -a 0, from one left out.
  // RunChosen reads service_given, so these are set before it.
  s.port_given = app.count("--port") > 0;
  s.address_given = app.count("--address") > 0;
  s.service_given = app.count("--service") > 0;
  // Checked after the parse, so that a usage error keeps its own status, but before the command,
  // so that the unit does nothing whose result would be lost.
  if (!stdout_open) {
    std::cerr << "kavro: standard output is closed: nothing sent\n";
    return kExitFailure;
  }

  const int status = RunChosen(app, *chosen, s, line.chosen_values());
  // A failed write overrides the command's own status: a command that succeeded still exits with
  // kExitFailure when its result did not get out.
  if (!FlushOutput()) {
    std::cerr << "kavro: cannot write the output: " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  return status;
}
