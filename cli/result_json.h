// One command's result as JSON, the same wherever it is shown: `kavro
// --json`, the service's completions of its vendor commands and their MQTT
// copies. Fields:
//   "result"    the library's result
//   "name"      its name ("KV_OK", "KV_ERR_PROTOCOL", "UNIT_CODE")
//   "data"      for a command that hands data back: the bytes in hex, two
//               upper-case digits each, no separator ("" when it failed)
//   "text"      the reset's information bytes as text ('.' where not printable)
//   "address"   the address an address query read
//   "stateText" the state bytes in words, where the unit's model is known
//   "trace"     the trace, one string a frame ("TX: 02 30 ... 03 23")
// A failure adds "message", the words the text output says; a failure with
// no command result (a usage error, a port that does not open) has only
// "result" (null unless the library gave one), "name" (a stable word:
// "usage", "open"), "message" and "trace" ([]).
// Header-only, so that each program builds it with its own JSON type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/results.h"
#include "commands/catalogue.h"
#include "protocol/hex_text.h"
#include "protocol/trace_lines.h"

namespace kavro::cli {

// The hex form of the "data" field.
inline std::string DataHex(const std::vector<uint8_t> &data) { return hex::Format(data, ""); }

// Adds the fields above to the JSON object j; state_text may be empty.
template <class Json>
void PutResult(Json &j, const commands::CommandRecord &cmd, int result,
               const std::vector<uint8_t> &data, std::string_view trace,
               const std::string &state_text = {}) {
  j["result"] = result;
  j["name"] = api::ResultName(result);
  const bool ok = result == KV_OK && data.size() == cmd.data_size;
  if (cmd.hand_back != commands::HandBack::Nothing) j["data"] = ok ? DataHex(data) : "";
  if (ok && cmd.id == commands::CommandId::Reset) j["text"] = hex::PrintableText(data);
  if (ok && cmd.hand_back == commands::HandBack::DecodedAddress) j["address"] = data.at(0);
  if (ok && cmd.id == commands::CommandId::QueryState && !state_text.empty())
    j["stateText"] = state_text;
  j["trace"] = protocol::TraceLines(trace);
}

// Fills j with a failure that has no command result: see above.
template <class Json>
void PutFailure(Json &j, std::optional<int> result, const std::string &name,
                const std::string &message) {
  if (result)
    j["result"] = *result;
  else
    j["result"] = nullptr;
  j["name"] = name;
  j["message"] = message;
  j["trace"] = Json::array();
}

} // namespace kavro::cli
