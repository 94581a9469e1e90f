// Prints the command catalogue (with each command's arguments), the result
// codes, the line rates and the typed byte's grammar as one JSON document, so that the tests of the
// bindings and of the service can check their own declarations against the library's.
#include <nlohmann/json.hpp>

#include <iostream>

#include "api/results.h"
#include "catalogue_json.h"
#include "commands/catalogue.h"
#include "port/supported_rates.h"

int main() {
  using namespace kavro;
  nlohmann::json commands = nlohmann::json::array();
  for (const commands::CommandRecord &c : commands::kCatalogue) {
    commands.push_back({
        {"name", c.name},
        {"export", c.export_name},
        {"letters", std::string(c.letters, 2)},
        {"fixed", c.fixed ? std::string(1, static_cast<char>(c.fixed)) : std::string()},
        {"param", commands::ShapeName(c.param)},
        {"params", cli::ParamsJson<nlohmann::json>(c.param)},
        {"takesAddress", c.takes_address},
        {"broadcast", c.field == commands::AddressField::Broadcast},
        {"traceSize", c.trace_size},
        {"dataSize", c.data_size},
        {"summary", c.summary},
    });
  }
  nlohmann::json results = nlohmann::json::array();
  for (const api::ResultInfo &r : api::kResults)
    results.push_back({{"code", r.code}, {"name", r.name}, {"meaning", r.meaning}});
  nlohmann::json rates = nlohmann::json::array();
  for (const port::SupportedRate &r : port::kSupportedRates)
    rates.push_back({{"baud", r.baud}, {"digit", std::string(1, static_cast<char>(r.digit))}});
  std::cout << nlohmann::json{{"commands", commands},
                              {"results", results},
                              {"rates", rates},
                              {"byteGrammar", cli::ByteGrammarJson<nlohmann::json>()},
                              {"traceSizeMax", KV_TRACE_SIZE_MAX}}
                   .dump(2)
            << "\n";
}
