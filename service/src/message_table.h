// The messages a unit service takes and the events it sends: one record
// each. A new message is a new record in UnitServiceMessages(); the service
// routes by name through the table and Common.Capabilities lists from it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/catalogue.h"
#include "config.h"
#include "service.h"

namespace kavrod {

class MessageTable;

// What an immediate answer sees: the unit as it is now, the service's
// configuration, and the table (for what Common.Capabilities lists).
struct MessageContext {
  const UnitSnapshot &unit;
  const Config &config;
  const MessageTable &table;
};

// A command for the unit's worker to run on the line.
struct LineCommand {
  const kavro::commands::CommandRecord *command = nullptr;
  kavro::commands::CommandArgs args;
  bool full_result = false; // a vendor command: the completion carries the whole result
  CardCommand card;         // a standard card command's reading of the line
};

// An error completion when the payload does not fit the message.
using PayloadCheck = std::function<std::optional<Completion>(const nlohmann::json &payload)>;
// Answers at once, from what the service knows.
using ImmediateAnswer =
    std::function<Completion(const MessageContext &context, const nlohmann::json &payload)>;
// Turns a checked payload into a command at the unit's address.
using LineOperation =
    std::function<LineCommand(const nlohmann::json &payload, uint8_t unit_address)>;

// Waits for a card at the slot and takes it in; returns the completion's
// fields for the data sources the payload asks for.
using TakeCardOperation = std::function<nlohmann::json(const nlohmann::json &payload)>;
// Common.Cancel: the service cancels the client's commands it names.
struct CancelOperation {};

struct MessageRecord {
  std::string name;           // "Common.Status"
  std::string interface_name; // "Common", "CardReader"; "Kavro" for the vendor's
  std::vector<std::string> versions;
  PayloadCheck check; // empty: any payload
  std::variant<ImmediateAnswer, LineOperation, TakeCardOperation, CancelOperation> handler;
  // A vendor message's catalogued command, listed with its fields under
  // the capabilities' "kavro".
  const kavro::commands::CommandRecord *vendor = nullptr;
};

struct EventRecord {
  std::string name;
  std::string interface_name;
  std::vector<std::string> versions;
};

class MessageTable {
public:
  // Throws std::invalid_argument when two messages share a name.
  MessageTable(std::vector<MessageRecord> messages, std::vector<EventRecord> events);

  const MessageRecord *Find(const std::string &name) const;
  const std::vector<MessageRecord> &messages() const { return messages_; }
  const std::vector<EventRecord> &events() const { return events_; }

  // The versions a command (events false) or an event (events true) is
  // served in, or nullptr for a name the unit service does not serve.
  const std::vector<std::string> *VersionsOf(const std::string &name, bool events) const;

  // The capabilities' "interfaces": each standard interface in the order
  // its first message comes, with its commands and events. The vendor's
  // messages are no standard interface's: "kavro" lists them.
  nlohmann::json Interfaces(size_t maximum_requests) const;

private:
  std::vector<MessageRecord> messages_;
  std::vector<EventRecord> events_;
  std::map<std::string, size_t> by_name_;
};

// The messages and events of a unit service.
MessageTable UnitServiceMessages();

inline constexpr char kSetVersions[] = "Common.SetVersions";
inline constexpr char kStatusChangedEvent[] = "Common.StatusChangedEvent";

// The version each message is answered in on one connection, by name;
// a name not in it is answered in kDefaultVersion.
using VersionChoice = std::map<std::string, std::string>;

// Applies a Common.SetVersions payload to the choices for commands and
// events: every name and major version checked first, then all of them
// taken, or none. The error completion says which entry was refused:
// invalidData for a malformed payload, unsupportedData for a name or major
// version not served.
std::optional<Completion> SetVersions(const MessageTable &table, const nlohmann::json &payload,
                                      VersionChoice &commands, VersionChoice &events);

} // namespace kavrod
