/*
 * Builds the table of subcommands and runs those that talk to the unit. Catalogue records become
 * table entries whose parameters come from ParamsOf; when one is run, ArgsFor turns the typed
 * values into arguments in that same order, and RunUnitCommand takes them through session, report
 * and exit status. The demo drives the session directly with fixed arguments, and the other
 * entries are added after the catalogue's. The table is built once, on the first call of
 * Subcommands, and shared from then on.
 */
#include "subcommands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>

#include "commands/byte_grammar.h"
#include "platform.h"
#include "port/rate_text.h"
#include "ports.h"
#include "protocol/hex_text.h"
#include "shell.h"
#include "technician.h"

namespace kavro::tool {

using commands::CommandArgs;
using commands::CommandRecord;

namespace {

// With --json the waiting line is left out even on a terminal.
bool StderrShowsProgress(const Settings &s) { return !s.json && StderrIsTerminal(); }

int RunUnitCommand(const CommandRecord &cmd, const Settings &s,
                   const std::vector<std::string> &values) {
  // Address, arguments and rate are all parsed before the session is opened, so a usage error
  // leaves the port untouched.
  const uint8_t address = ParseAddress(s.address, "the address (-a)");
  const CommandArgs args = ArgsFor(cmd, address, values);
  const uint32_t baud = s.baud.empty() ? 0 : ParseRate(s.baud);
  // Decided before the port is open: it can never be the port.
  const bool indicator = StderrShowsProgress(s);
  // Outside the shell this is the sole owner, and the port closes when the function returns; in
  // the shell the session lives on for the next line.
  const std::shared_ptr<Session> session = UseSession(s, address, baud, false);
  const Outcome o = session->Run(cmd, args, indicator);
  Report(o, s, session->simulated());
  return ExitFor(o.result);
}

// "capture out" and "capture back" become one subcommand "capture WHERE".
void AddUnitCommands(std::vector<Subcommand> &table) {
  for (const CommandRecord &cmd : commands::kCatalogue) {
    const std::string name = cmd.name;
    // Splits at the first space: in "capture out" it is at 7, giving the word "capture" and the
    // place "out".
    const size_t space = name.find(' ');
    if (space == std::string::npos) {
      Subcommand sc;
      sc.name = name;
      sc.help = cmd.summary;
      sc.params = ParamsOf(cmd);
      sc.data_length = cmd.data_size;
      // Capturing cmd by reference holds because it refers to the catalogue's own record, not to a
      // copy local to the loop.
      sc.run = [&cmd](const Settings &s, const std::vector<std::string> &v) {
        return RunUnitCommand(cmd, s, v);
      };
      table.push_back(sc);
      continue;
    }
    const std::string word = name.substr(0, space), where = name.substr(space + 1);
    auto group = std::find_if(table.begin(), table.end(),
                              [&word](const Subcommand &t) { return t.name == word; });
    if (group == table.end()) {
      Subcommand sc;
      sc.name = word;
      sc.help = "";
      sc.params = {{"WHERE", "", {}}};
      // The first value is the place and completes the catalogue name; the values after it are the
      // command's own. FindCommand's result is dereferenced unchecked, so v[0] must be one of the
      // choices gathered below.
      sc.run = [word](const Settings &s, const std::vector<std::string> &v) {
        const CommandRecord *cmd = commands::FindCommand((word + " " + v[0]).c_str());
        return RunUnitCommand(*cmd, s, std::vector<std::string>(v.begin() + 1, v.end()));
      };
      table.push_back(sc);
      // push_back may move the table's storage, so the iterator from the search has to be taken
      // anew.
      group = table.end() - 1;
    }
    // Each further record of the group extends the same entry: after "out" and "back" the help
    // reads "out: ...; back: ..." and the parameter's help "out or back".
    group->help += (group->help.empty() ? "" : "; ") + where + ": " + cmd.summary;
    group->params[0].choices.push_back(where);
    group->params[0].help += (group->params[0].help.empty() ? "" : " or ") + where;
  }
}

int Version(const Settings &s) {
  char v[KV_VERSION_SIZE];
  // No session is opened for this; the handle passed is null.
  Kavro_GetSysVerion(nullptr, v);
  if (s.json) {
    // The keys follow those of a unit command's result, with a fixed success, so a program can
    // read both alike.
    nlohmann::ordered_json j = {
        {"command", "version"}, {"result", 0}, {"name", "KV_OK"}, {"version", v}};
    std::cout << j.dump() << "\n";
  } else {
    std::cout << v << "\n";
  }
  return kExitOk;
}

// The guided demo: each step one catalogued command with its arguments.
int Demo(const Settings &s) {
  struct Step {
    const char *what;
    const char *command;
    CommandArgs args;
  };
  const uint8_t a = ParseAddress(s.address, "the address (-a)");
  const Step steps[] = {
      {"reset the unit and read its 16 bytes of identification", "reset", {a}},
      {"query its six state bytes", "state", {a}},
      {"enable it", "enable", {a, '1'}},
      {"take the card at the front in", "capture back", {a}},
      {"give it back to the front", "eject front", {a}},
      {"capture it into the bin", "capture out", {a}},
      {"query the state again", "state", {a}},
      {"ask for the unit's address (sent to the broadcast field 99)", "get-address", {}},
  };
  // The demo flag matters when the built-in unit is started here; inside the shell the session
  // already open is used as it stands.
  const std::shared_ptr<Session> session =
      UseSession(s, a, s.baud.empty() ? 0 : ParseRate(s.baud), true);
  char version[KV_VERSION_SIZE];
  Kavro_GetSysVerion(nullptr, version);
  if (!s.json) std::cout << "library version: " << version << "\n\n";
  Settings shown = s;
  // Set on a copy, so the trace is shown at each step whether or not -v was given.
  shown.trace = true;
  int worst = kExitOk, n = 0;
  for (const Step &step : steps) {
    if (!s.json) std::cout << ++n << ". " << step.what << "\n";
    // The step's name must stand in the catalogue, as the pointer is dereferenced unchecked.
    const Outcome o = session->Run(*commands::FindCommand(step.command), step.args, false);
    Report(o, shown, session->simulated());
    if (!s.json) std::cout << "\n";
    // A failed step does not stop the demo. Step statuses of 0, 1 and 0 give 1 at the end.
    worst = std::max(worst, ExitFor(o.result));
  }
  return worst;
}

std::string ArgumentText(const std::vector<Param> &params) {
  std::string text;
  for (const Param &p : params)
    text += (text.empty() ? "" : " ") + p.name;
  return text;
}

// The catalogue as integrators see it: each command's tool name, export,
// arguments and summary.
int ListCommands(const Settings &s) {
  if (s.json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const CommandRecord &cmd : commands::kCatalogue) {
      // Made an array explicitly, so a command without arguments shows [] where a default value
      // would show null.
      nlohmann::ordered_json args = nlohmann::ordered_json::array();
      for (const Param &p : ParamsOf(cmd))
        args.push_back(p.name);
      all.push_back({{"name", cmd.name},
                     {"export", cmd.export_name},
                     {"arguments", args},
                     {"dataSize", cmd.data_size},
                     {"summary", cmd.summary}});
    }
    std::cout << all.dump(2) << "\n";
    return kExitOk;
  }
  for (const CommandRecord &cmd : commands::kCatalogue) {
    const std::string call = std::string(cmd.name) + " " + ArgumentText(ParamsOf(cmd));
    // The widths are minimums: a longer call is not cut but pushes the later columns to the right.
    std::printf("%-22s %-28s %s\n", call.c_str(), cmd.export_name, cmd.summary);
  }
  return kExitOk;
}

std::vector<Subcommand> BuildTable() {
  std::vector<Subcommand> table;
  AddUnitCommands(table);
  // Adapts a function that needs just the settings to the table's signature and drops the values.
  // fn is captured by value because the parameter is gone once plain returns.
  const auto plain = [](int (*fn)(const Settings &)) {
    return [fn](const Settings &s, const std::vector<std::string> &) { return fn(s); };
  };
  table.push_back({"version", "print the library's version text", {}, 0, nullptr, plain(Version)});
  table.push_back({"demo",
                   "a short guided session: reset, state, enable, a card cycle, address query",
                   {},
                   0,
                   nullptr,
                   plain(Demo)});
  table.push_back({"commands",
                   "list the unit commands: tool name, export, arguments, summary",
                   {},
                   0,
                   nullptr,
                   plain(ListCommands)});
  AddPortsSubcommand(table);
  AddScanSubcommand(table);
  AddWatchSubcommand(table);
  AddShellSubcommand(table);
  return table;
}

} // namespace

std::vector<Param> ParamsOf(const CommandRecord &cmd) {
  std::vector<Param> params;
  for (const commands::ParamSpec &p : commands::ParamsOf(cmd.param)) {
    std::string range;
    // The permitted values are spelled out in the help text while the choices stay empty; ArgsFor
    // does the actual check. An address parameter's help ends in "; 0 to 15".
    switch (p.kind) {
    case commands::ParamKind::Byte: range = commands::kByteGrammar; break;
    case commands::ParamKind::Rate: range = "one of " + port::RateListText(); break;
    case commands::ParamKind::Address: range = "0 to " + std::to_string(KV_MAX_ADDRESS); break;
    }
    params.push_back({p.option, std::string(p.help) + "; " + range, {}});
  }
  return params;
}

CommandArgs ArgsFor(const CommandRecord &cmd, uint8_t address, const std::vector<std::string> &v) {
  CommandArgs args{address};
  size_t i = 0;
  for (const commands::ParamSpec &p : commands::ParamsOf(cmd.param)) {
    // at() throws std::out_of_range when there are fewer values than parameters; surplus values
    // are ignored.
    const std::string &text = v.at(i++);
    // Wide enough for a rate such as 9600, which would not fit the byte that the other two kinds
    // return.
    uint32_t value = 0;
    switch (p.kind) {
    case commands::ParamKind::Byte: value = ParseByte(text, p.option); break;
    case commands::ParamKind::Rate: value = ParseRate(text); break;
    case commands::ParamKind::Address: value = ParseAddress(text, p.option); break;
    }
    commands::SetArg(args, p, value);
  }
  return args;
}

const std::vector<Subcommand> &Subcommands() {
  // A local static is initialized once even with several threads, and references into the table
  // stay valid as it is const. Code that BuildTable calls must not call Subcommands itself,
  // because re-entering the initialization is undefined.
  static const std::vector<Subcommand> table = BuildTable();
  return table;
}

} // namespace kavro::tool
