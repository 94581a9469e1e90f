// A catalogued command called through the library's exported function, for
// the programs that load the library (the tool, the service, the tests):
// they run exactly what a host application runs. Header-only; the library's
// own exports go through commands/run_command.h instead.
#pragma once

#include <cstddef>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"

namespace kavro::commands {

namespace detail {

struct ExportCall {
  CommandId id;
  int (*call)(HANDLE port, const CommandArgs &args, unsigned char *out, char *trace);
};

// In the catalogue's order.
inline constexpr ExportCall kExportCalls[] = {
    {CommandId::CaptureOut, [](HANDLE h, const CommandArgs &a, unsigned char *,
                               char *t) { return Kavro_CaptureCardOut(h, a.address, t); }},
    {CommandId::CaptureBack, [](HANDLE h, const CommandArgs &a, unsigned char *,
                                char *t) { return Kavro_CaptureCardBack(h, a.address, t); }},
    {CommandId::EjectOut, [](HANDLE h, const CommandArgs &a, unsigned char *,
                             char *t) { return Kavro_EjectCardOut(h, a.address, t); }},
    {CommandId::EjectFront, [](HANDLE h, const CommandArgs &a, unsigned char *,
                               char *t) { return Kavro_EjectCardFront(h, a.address, t); }},
    {CommandId::Enable,
     [](HANDLE h, const CommandArgs &a, unsigned char *, char *t) {
       return Kavro_EnableWork(h, a.address, static_cast<unsigned char>(a.value), t);
     }},
    {CommandId::AutoEjectTime,
     [](HANDLE h, const CommandArgs &a, unsigned char *, char *t) {
       return Kavro_SetAutoEjectTime(h, a.address, static_cast<unsigned char>(a.value), t);
     }},
    {CommandId::TerminationPos,
     [](HANDLE h, const CommandArgs &a, unsigned char *, char *t) {
       return Kavro_SetCardTerminationPos(h, a.address, static_cast<unsigned char>(a.value), t);
     }},
    {CommandId::SetBaud, [](HANDLE h, const CommandArgs &a, unsigned char *,
                            char *t) { return Kavro_SetBaud(h, a.address, a.value, t); }},
    {CommandId::QueryState, [](HANDLE h, const CommandArgs &a, unsigned char *o,
                               char *t) { return Kavro_QueryState(h, a.address, o, t); }},
    {CommandId::Reset, [](HANDLE h, const CommandArgs &a, unsigned char *o,
                          char *t) { return Kavro_Reset(h, a.address, o, t); }},
    {CommandId::GetAddress, [](HANDLE h, const CommandArgs &, unsigned char *o,
                               char *t) { return Kavro_GetMacAddr(h, o, t); }},
    {CommandId::SetAddress,
     [](HANDLE h, const CommandArgs &a, unsigned char *, char *t) {
       return Kavro_SetMacAddr(h, a.address, static_cast<unsigned char>(a.value), t);
     }},
    {CommandId::Init,
     [](HANDLE h, const CommandArgs &a, unsigned char *, char *t) {
       return Kavro_MacInit(h, a.address, static_cast<unsigned char>(a.value), a.second, t);
     }},
};
static_assert(std::size(kExportCalls) == kCommandCount, "one call for each catalogued command");
constexpr bool InCatalogueOrder() {
  for (size_t i = 0; i < kCommandCount; ++i)
    if (kExportCalls[i].id != kCatalogue[i].id) return false;
  return true;
}
static_assert(InCatalogueOrder(), "the calls follow the catalogue's order");

} // namespace detail

// Calls the command's export with these arguments: out receives what a
// positive reply hands back (cmd.data_size bytes), trace the command's trace.
inline int CallExport(const CommandRecord &cmd, HANDLE port, const CommandArgs &args,
                      unsigned char *out, char *trace) {
  return detail::kExportCalls[static_cast<size_t>(cmd.id)].call(port, args, out, trace);
}

} // namespace kavro::commands
