// The catalogue's facts that front ends read at run time, as JSON: the typed
// byte's grammar and each parameter shape's arguments. The service puts
// them in its capabilities (the panel builds its fields from them) and the
// catalogue's JSON document carries them for the bindings' tests.
// Header-only, so that each program builds them with its own JSON type.
#pragma once

#include <iterator>
#include <string>

#include "commands/byte_grammar.h"
#include "commands/catalogue.h"
#include "port/supported_rates.h"

namespace kavro::cli {

// The service's message of a catalogued export: Kavro_QueryState is
// Kavro.QueryState.
inline std::string MessageName(const commands::CommandRecord &cmd) {
  const std::string e = cmd.export_name;
  const std::string prefix = "Kavro_";
  return "Kavro." + (e.compare(0, prefix.size(), prefix) == 0 ? e.substr(prefix.size()) : e);
}

// {"text": "a byte is ...", "forms": [{"name", "pattern", "value", "example"}]}:
// a text matches at most one form; "value" says whether the capture group is
// a character ("character") or hex digits ("hex").
template <class Json> Json ByteGrammarJson() {
  Json forms = Json::array();
  for (const commands::ByteForm &f : commands::kByteForms)
    forms.push_back({{"name", f.name},
                     {"pattern", f.pattern},
                     {"value", f.value == commands::ByteValue::Hex ? "hex" : "character"},
                     {"example", f.example}});
  return {{"text", commands::kByteGrammar}, {"forms", forms}};
}

// [{"name": "param", "option": "BYTE", "kind": "byte", "max": 255,
//   "required": true, "help": "..."}] for one shape; a rate has "rates"
// instead of "max".
template <class Json> Json ParamsJson(commands::ParamShape shape) {
  Json all = Json::array();
  for (const commands::ParamSpec &p : commands::ParamsOf(shape)) {
    Json j = {{"name", p.field},
              {"option", p.option},
              {"kind", commands::KindName(p.kind)},
              {"required", !p.optional},
              {"help", p.help}};
    if (p.kind == commands::ParamKind::Rate) {
      Json rates = Json::array();
      for (const port::SupportedRate &r : port::kSupportedRates)
        rates.push_back(r.baud);
      j["rates"] = rates;
    } else {
      j["max"] = commands::MaxOf(p.kind);
    }
    all.push_back(j);
  }
  return all;
}

} // namespace kavro::cli
