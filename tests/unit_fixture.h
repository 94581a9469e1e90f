// A simulated unit on a pseudo-terminal with the library's port open on it,
// and the tests' one way to call a catalogued command.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "commands/export_calls.h"
#include "expected_trace.h"
#include "protocol/hex_text.h"
#include "unit.h"

struct UnitLine {
  explicit UnitLine(const kavro::sim::Model &model = EnabledWithCard(), uint32_t baud = 0) {
    kavro::sim::Options o;
    o.model = model;
    unit = kavro::sim::Unit::OnPty(o);
    if (!unit) throw std::runtime_error("no pseudo-terminal");
    port = baud ? Kavro_CommOpenWithBaud(unit->path().c_str(), baud)
                : Kavro_CommOpen(unit->path().c_str());
    if (!port) throw std::runtime_error("cannot open " + unit->path());
  }
  ~UnitLine() {
    if (port) Kavro_CommClose(port);
  }
  // Opens the port again at this rate (9600: the plain open, as at the start).
  void Reopen(uint32_t baud) {
    Kavro_CommClose(port);
    port = baud == 9600 ? Kavro_CommOpen(unit->path().c_str())
                        : Kavro_CommOpenWithBaud(unit->path().c_str(), baud);
    if (!port) throw std::runtime_error("cannot open " + unit->path() + " again");
  }
  static kavro::sim::Model EnabledWithCard() {
    kavro::sim::Model m;
    m.enabled = true;
    m.card = kavro::sim::CardPosition::Front;
    return m;
  }
  void Fault(const std::string &text) {
    kavro::sim::Fault f;
    std::string error;
    if (!kavro::sim::ParseFault(text, f, error)) throw std::runtime_error(error);
    unit->QueueFault(f);
  }

  std::unique_ptr<kavro::sim::Unit> unit;
  HANDLE port = nullptr;
};

// Calls the export of that name through its catalogue record.
inline int CallExport(const char *export_name, HANDLE h, const kavro::commands::CommandArgs &args,
                      unsigned char *out, char *trace) {
  const kavro::commands::CommandRecord *cmd = kavro::commands::FindCommandByExport(export_name);
  if (!cmd) throw std::runtime_error(std::string("no command ") + export_name);
  return kavro::commands::CallExport(*cmd, h, args, out, trace);
}

// "TX: 02 30 ... \r\n" for the given bytes.
inline std::string Line(const char *tag, const kavro::sim::Bytes &bytes) {
  return kavro::expected::TraceLine(tag, bytes);
}

// A fault that sends these bytes and their block check (or a wrong one) as
// the whole reply.
inline std::string RawReply(kavro::sim::Bytes frame, bool good_bcc = true) {
  uint8_t bcc = 0;
  for (uint8_t b : frame)
    bcc ^= b;
  frame.push_back(good_bcc ? bcc : static_cast<uint8_t>(bcc ^ 0xFF));
  return "raw=" + kavro::hex::Format(frame, "");
}
