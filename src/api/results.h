// The result codes of every export with their names and meanings, for
// anything that reports a result to a person or over the wire: the tool,
// the device service, the bindings' tests. The values themselves are the
// KV_ macros of the public header.
#pragma once

#include "Kavro_DLL.h"

namespace kavro::api {

struct ResultInfo {
  int code;
  const char *name;
  const char *meaning;
};

inline constexpr ResultInfo kResults[] = {
    {KV_OK, "KV_OK", "the unit answered positively"},
    {KV_ERR_PROTOCOL, "KV_ERR_PROTOCOL", "no valid reply from the unit"},
    {KV_ERR_BCC, "KV_ERR_BCC",
     "the reply's block check is wrong (a unit code 0x14 reads the same)"},
    {KV_ERR_PARAM, "KV_ERR_PARAM", "argument out of range; nothing was sent"},
    {KV_ERR_COMM_STATE, "KV_ERR_COMM_STATE", "the port's line settings could not be applied"},
    {KV_ERR_READ, "KV_ERR_READ", "reading from the port failed"},
    {KV_ERR_READ_SHORT, "KV_ERR_READ_SHORT", "fewer bytes arrived than were read"},
    {KV_ERR_CLOSE, "KV_ERR_CLOSE", "closing the port failed"},
    {KV_ERR_WRITE, "KV_ERR_WRITE", "writing to the port failed"},
    {KV_ERR_WRITE_SHORT, "KV_ERR_WRITE_SHORT", "fewer bytes went out than were written"},
    {KV_ERR_COMM_QUEUES, "KV_ERR_COMM_QUEUES", "the port's driver queues could not be set up"},
    {KV_ERR_COMM_TIMEOUTS, "KV_ERR_COMM_TIMEOUTS", "the port's time-outs could not be set"},
};

// Name of a unit's own code byte from a negative reply (1 to 255, other
// than the library's own codes).
inline constexpr const char kUnitCodeName[] = "UNIT_CODE";

// The entry for a library result, or nullptr (a unit code, or unknown).
constexpr const ResultInfo *FindResult(int code) {
  for (const ResultInfo &r : kResults)
    if (r.code == code) return &r;
  return nullptr;
}

// True when the result is a code byte from the unit's negative reply. A code
// of 20 cannot be told from KV_ERR_BCC and counts as the library's.
constexpr bool IsUnitCode(int code) { return code > 0 && code <= 255 && code != KV_ERR_BCC; }

// "KV_OK", "KV_ERR_PARAM", ..., "UNIT_CODE" or "UNKNOWN".
constexpr const char *ResultName(int code) {
  if (const ResultInfo *r = FindResult(code)) return r->name;
  return IsUnitCode(code) ? kUnitCodeName : "UNKNOWN";
}

} // namespace kavro::api
