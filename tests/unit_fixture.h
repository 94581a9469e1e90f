// A simulated unit on a pseudo-terminal with the library's port open on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Kavro_DLL.h"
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

// "TX: 02 30 ... \r\n" for the given bytes.
inline std::string Line(const char *tag, const kavro::sim::Bytes &bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s = tag;
  for (uint8_t b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
    s += ' ';
  }
  return s + "\r\n";
}

// A fault that sends these bytes and their block check (or a wrong one) as
// the whole reply.
inline std::string RawReply(kavro::sim::Bytes frame, bool good_bcc = true) {
  uint8_t bcc = 0;
  for (uint8_t b : frame)
    bcc ^= b;
  frame.push_back(good_bcc ? bcc : static_cast<uint8_t>(bcc ^ 0xFF));
  std::string hex = "raw=";
  char two[3];
  for (uint8_t b : frame) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}
