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
#include "platform.h"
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

int main(int argc, char **argv) {
  const bool stdout_open = GuardStandardDescriptors();
  HandleInterrupts();
  CLI::App app{"kavro: drive a card capture and eject unit on a serial line, one command at a "
               "time, and see every byte that goes over the line. " +
               std::string(kNoPortHelp) + " Addresses are numbers 0 to 15; " +
               std::string(kavro::commands::kByteGrammar) + "."};
  app.fallthrough(); // the global options may also follow the subcommand
  Settings s;
  app.add_option("-p,--port", s.port, kPortHelp);
  app.add_option("-b,--baud", s.baud, "open at this rate (1200 ... 38400); default 9600");
  app.add_option("-a,--address", s.address, "unit address 0 to 15 (default 0)");
  app.add_flag("-v,--trace", s.trace, "print the hex trace of every command");
  app.add_flag("--json", s.json, "print JSON: one object per command");
  app.add_option("--sim-fault", s.sim_faults, kSimFaultHelp);
  app.add_option("--service", s.service,
                 "run the command through a running kavrod instead of a port: "
                 "ws://HOST:PORT[/UNIT]");
  app.add_option("--token-file", s.token_file,
                 "with --service: the file whose first line is the service's token (or set "
                 "KAVRO_SERVICE_TOKEN)");

  const std::vector<Subcommand> &table = Subcommands();
  const Subcommand *chosen = nullptr;
  std::vector<std::vector<std::string>> values(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Subcommand &t = table[i];
    CLI::App *sub = app.add_subcommand(t.name, t.help);
    values[i].resize(t.params.size());
    for (size_t p = 0; p < t.params.size(); ++p) {
      CLI::Option *o = sub->add_option(t.params[p].name, values[i][p], t.params[p].help);
      o->required();
      if (!t.params[p].choices.empty()) o->check(CLI::IsMember(t.params[p].choices));
    }
    if (t.add_options) t.add_options(*sub);
    sub->callback([&chosen, &t] { chosen = &t; });
  }
  // After the table: `help` is the conventions' own command, not one of it.
  kavro::cli::SetConventions(app, "kavro");

  if (const std::optional<int> status = kavro::cli::Parse(app, argc, argv)) {
    // The parse ends before the flags are read back: --json is looked for
    // on the line itself, up to a "--".
    bool json = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
      json = json || std::strcmp(argv[i], "--json") == 0;
    if (*status == kExitUsage && json) PrintUsageJson(kavro::cli::LastUsageMessage());
    return *status;
  }
  s.port_given = app.count("--port") > 0;
  s.address_given = app.count("--address") > 0;
  s.service_given = app.count("--service") > 0;
  if (!stdout_open) {
    std::cerr << "kavro: standard output is closed: nothing sent\n";
    return kExitFailure;
  }

  int status = kExitFailure;
  try {
    // These look for ports on this machine; the service's units are its own.
    if (s.service_given && (chosen->name == "ports" || chosen->name == "scan"))
      throw UsageError{"kavro " + chosen->name +
                       " looks at this machine's ports, not through "
                       "--service"};
    status = chosen->run(s, values[static_cast<size_t>(chosen - table.data())]);
  } catch (const UsageError &e) {
    status = kavro::cli::UsageError(app, e.message);
    if (s.json) PrintUsageJson(e.message);
  } catch (const OpenError &e) {
    ReportFailure(s, "open", e.what());
  } catch (const std::exception &e) {
    ReportFailure(s, "failure", e.what());
  }
  if (!FlushOutput()) {
    std::cerr << "kavro: cannot write the output: " << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  return status;
}
