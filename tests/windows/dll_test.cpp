// Loads Kavro_DLL.dll at run time as host applications do, checks on 32-bit
// Windows that every export is stdcall, then runs the shared end-to-end
// table against a unit on the COM port named on the command line, and the
// reset timing's time-outs.
//
//   dll_test.exe --print-faults   the unit's fault script for the table
//   dll_test.exe COM12            the tests
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <array>
#include <initializer_list>
#include <utility>

#include "../e2e_cases.h"
#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "tally.h"

#if !defined(_WIN64)
// Calls fn with n 32-bit arguments and reports how far the stack pointer
// moved over the call: 0 for a stdcall callee, which removes its arguments.
extern "C" uint32_t kv_call_measured(void *fn, int n, const uint32_t *args, int32_t *esp_delta);
asm(".text\n"
    ".globl _kv_call_measured\n"
    "_kv_call_measured:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 12(%ebp), %ecx\n"
    "  movl 16(%ebp), %esi\n"
    "  movl %esp, %edi\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %edi, %ecx\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  movl %edi, %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");
#endif

namespace {

using kavro::wintest::Check;

constexpr const char *kExports[] = {
    "Kavro_CaptureCardBack",
    "Kavro_CaptureCardOut",
    "Kavro_CommClose",
    "Kavro_CommOpen",
    "Kavro_CommOpenWithBaud",
    "Kavro_EjectCardFront",
    "Kavro_EjectCardOut",
    "Kavro_EnableWork",
    "Kavro_GetMacAddr",
    "Kavro_GetSysVerion",
    "Kavro_MacInit",
    "Kavro_QueryState",
    "Kavro_Reset",
    "Kavro_SetAutoEjectTime",
    "Kavro_SetBaud",
    "Kavro_SetCardTerminationPos",
    "Kavro_SetMacAddr",
};
constexpr int kExportCount = sizeof kExports / sizeof kExports[0];
void *g_fn[kExportCount];

// The index of an export in kExports, at compile time.
constexpr int Export(const char *name) {
  for (int i = 0; i < kExportCount; ++i)
    if (kavro::commands::detail::SameText(kExports[i], name)) return i;
  return -1;
}
constexpr int CommClose = Export("Kavro_CommClose"), CommOpen = Export("Kavro_CommOpen"),
              CommOpenWithBaud = Export("Kavro_CommOpenWithBaud"),
              GetSysVerion = Export("Kavro_GetSysVerion"), QueryState = Export("Kavro_QueryState"),
              Reset = Export("Kavro_Reset"), SetBaud = Export("Kavro_SetBaud");

// Every argument and result travels as one machine word; an int result is
// its low 32 bits (the rest is undefined on x64), as Result and a
// conversion to int take it.
using Arg = uintptr_t;
Arg U(const void *p) { return reinterpret_cast<Arg>(p); }
int Result(Arg r) { return static_cast<int32_t>(static_cast<uint32_t>(r)); }
HANDLE AsHandle(Arg r) { return reinterpret_cast<HANDLE>(r); }

#if defined(_WIN64)
// x64 has one calling convention, in which every argument takes one 64-bit
// slot: any export can be called through this one type.
using AnyFn = Arg (*)(Arg, Arg, Arg, Arg, Arg);
Arg Call(int which, const Arg *args, int n) {
  Arg a[5] = {};
  for (int i = 0; i < n; ++i)
    a[i] = args[i];
  return reinterpret_cast<AnyFn>(g_fn[which])(a[0], a[1], a[2], a[3], a[4]);
}
#else
// Calls an export, checking the stdcall contract on every call.
Arg Call(int which, const Arg *args, int n) {
  uint32_t a[8] = {};
  for (int i = 0; i < n; ++i)
    a[i] = static_cast<uint32_t>(args[i]);
  int32_t delta = 1;
  const uint32_t r = kv_call_measured(g_fn[which], n, a, &delta);
  Check(delta == 0, std::string(kExports[which]) + " left the stack pointer moved by " +
                        std::to_string(delta) + " bytes");
  return r;
}
#endif
Arg Call(int which, std::initializer_list<Arg> args) {
  return Call(which, args.begin(), static_cast<int>(args.size()));
}

// What a command export takes after the handle, in order, from its catalogue
// record; worked out at compile time, so that nothing here links the
// exports (they are called through GetProcAddress).
struct ArgShape {
  bool command, address, value, second, out;
};
constexpr ArgShape ShapeOf(const char *export_name) {
  using kavro::commands::ParamShape;
  const kavro::commands::CommandRecord *c = kavro::commands::FindCommandByExport(export_name);
  if (!c) return {false, false, false, false, false};
  return {true, c->takes_address, c->param != ParamShape::Fixed, c->param == ParamShape::InitBytes,
          c->data_size > 0};
}
template <size_t... I> constexpr auto Shapes(std::index_sequence<I...>) {
  return std::array<ArgShape, sizeof...(I)>{ShapeOf(kExports[I])...};
}
constexpr auto kShapes = Shapes(std::make_index_sequence<kExportCount>());

int RunCase(const kavro::e2e::WireCase &c, HANDLE h, unsigned char *out, char *trace) {
  int which = 0;
  while (which < kExportCount && std::strcmp(kExports[which], c.command) != 0)
    ++which;
  if (which == kExportCount || !kShapes[which].command) return 9999;
  const ArgShape &shape = kShapes[which];
  Arg args[6] = {U(h)};
  int n = 1;
  if (shape.address) args[n++] = c.address;
  if (shape.value) args[n++] = c.value;
  if (shape.second) args[n++] = c.second;
  if (shape.out) args[n++] = U(out);
  args[n++] = U(trace);
  return Result(Call(which, args, n));
}

void RunTable(const char *com) {
  HANDLE h = AsHandle(Call(CommOpen, {U(com)}));
  Check(h != nullptr, std::string("open ") + com);
  if (!h) return;
  for (const kavro::e2e::WireCase &c : kavro::e2e::kCases) {
    const std::string name = c.name;
    unsigned char out[KV_RESET_INFO_SIZE + 4];
    std::memset(out, 0xA5, sizeof out);
    char trace[KV_TRACE_SIZE_MAX + 1];
    std::strcpy(trace, "untouched");
    const int r = RunCase(c, h, out, trace);
    Check(r == c.result, name + ": result " + std::to_string(r) + ", want " +
                             std::to_string(c.result) + "\n" + trace);
    if (c.frame) {
      const kavro::hex::Bytes frame = kavro::e2e::BytesOf(c.frame);
      Check(std::string(trace).rfind(kavro::expected::TraceLine("TX: ", frame), 0) == 0,
            name + ": frame\n" + trace);
    }
    if (c.trace_lines == 0) {
      Check(std::strcmp(trace, "untouched") == 0, name + ": trace buffer touched");
    } else {
      int lines = 0;
      for (const char *p = trace; (p = std::strstr(p, "\r\n")); p += 2)
        ++lines;
      Check(lines == c.trace_lines, name + ": " + std::to_string(lines) + " trace lines\n" + trace);
    }
    const kavro::hex::Bytes data = kavro::e2e::BytesOf(c.data);
    const size_t n = data.size();
    Check(n == 0 || std::memcmp(out, data.data(), n) == 0, name + ": data");
    bool guard = true;
    for (size_t i = n; i < sizeof out; ++i)
      guard = guard && out[i] == 0xA5;
    Check(guard, name + ": written past the data");
    if (c.settle_ms) Sleep(c.settle_ms);
    if (const unsigned rate = kavro::e2e::HostRateAfter(c)) {
      // The unit now hears only its new rate: open again at it.
      Check(Result(Call(CommClose, {U(h)})) == 0, name + ": close");
      h = rate == 9600 ? AsHandle(Call(CommOpen, {U(com)}))
                       : AsHandle(Call(CommOpenWithBaud, {U(com), Arg(rate)}));
      Check(h != nullptr, name + ": open again at " + std::to_string(rate));
      if (!h) return;
    }
  }
  Check(Result(Call(CommClose, {U(h)})) == 0, "close");

  // The "\\.\COMn" form works as well, and so does the rate-specific open.
  const std::string long_form = std::string("\\\\.\\") + com;
  // At the unit's own 9600: it hears no host at another rate.
  h = AsHandle(Call(CommOpenWithBaud, {U(long_form.c_str()), 9600}));
  Check(h != nullptr, "open " + long_form + " at 9600");
  if (h) {
    char trace[KV_TRACE_SIZE_MAX];
    unsigned char state[KV_STATE_SIZE];
    Check(Result(Call(QueryState, {U(h), 0, U(state), U(trace)})) == 0,
          "state after the long-name open");
    Check(Result(Call(CommClose, {U(h)})) == 0, "close again");
  }
}

// The reset timing's 200 ms acknowledgement wait, read on the tick counter
// that the waits count on (16 ms steps under Wine, about 15.6 on Windows):
// a silent unit is given up on only once the tick has passed 200 ms, and
// within a few steps after, not at a later wait's time-out; an ACK after
// 100 ms is inside the wait.
struct TimingCase {
  const char *fault;
  int result;
  int trace_lines;
};
const TimingCase kTimingCases[] = {
    {"silent", KV_ERR_PROTOCOL, 1},
    {"silent", KV_ERR_PROTOCOL, 1},
    {"silent", KV_ERR_PROTOCOL, 1},
    {"ack-delay=100", KV_OK, 4},
};
constexpr DWORD kResetAckWaitMs = 200;
constexpr DWORD kLateBoundMs = 100; // a few tick steps and a loaded machine

void RunResetTimeouts(const char *com) {
  HANDLE h = AsHandle(Call(CommOpen, {U(com)}));
  Check(h != nullptr, std::string("open ") + com + " for the time-outs");
  if (!h) return;
  for (const TimingCase &c : kTimingCases) {
    char trace[KV_TRACE_SIZE_MAX];
    unsigned char info[KV_RESET_INFO_SIZE];
    const DWORD start = GetTickCount();
    const int r = Result(Call(Reset, {U(h), 0, U(info), U(trace)}));
    const DWORD ticks = GetTickCount() - start;
    const std::string name = std::string("reset, ") + c.fault + ": ";
    Check(r == c.result, name + "result " + std::to_string(r) + "\n" + trace);
    int lines = 0;
    for (const char *p = trace; (p = std::strstr(p, "\r\n")); p += 2)
      ++lines;
    Check(lines == c.trace_lines, name + std::to_string(lines) + " trace lines\n" + trace);
    if (c.result == KV_ERR_PROTOCOL) {
      Check(ticks > kResetAckWaitMs, name + "gave up after " + std::to_string(ticks) + " ms");
      Check(ticks <= kResetAckWaitMs + kLateBoundMs,
            name + "gave up only after " + std::to_string(ticks) + " ms");
    }
  }
  Check(Result(Call(CommClose, {U(h)})) == 0, "close after the time-outs");
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--print-faults") == 0) {
    for (const kavro::e2e::WireCase &c : kavro::e2e::kCases)
      if (c.fault) std::printf("%s\n", c.fault);
    // One more exchange for the check after the long-name open.
    std::printf("none\n");
    for (const TimingCase &c : kTimingCases)
      std::printf("%s\n", c.fault);
    return 0;
  }

  HMODULE dll = LoadLibraryA("Kavro_DLL.dll");
  Check(dll != nullptr, "LoadLibraryA(\"Kavro_DLL.dll\")");
  if (!dll) return 1;
  for (int i = 0; i < kExportCount; ++i) {
    g_fn[i] = reinterpret_cast<void *>(GetProcAddress(dll, kExports[i]));
    Check(g_fn[i] != nullptr, std::string("GetProcAddress ") + kExports[i]);
    // Ordinals follow the alphabetical order of the names.
    void *by_ordinal = reinterpret_cast<void *>(
        GetProcAddress(dll, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(i + 1))));
    Check(by_ordinal == g_fn[i], std::string("ordinal ") + std::to_string(i + 1));
  }
  if (kavro::wintest::g_failed) return 1;

#if !defined(_WIN64)
  // The measurement itself tells a cdecl callee, which leaves its argument.
  void *cdecl_fn = reinterpret_cast<void *>(GetProcAddress(LoadLibraryA("msvcrt.dll"), "strlen"));
  const uint32_t arg = static_cast<uint32_t>(U("four"));
  int32_t delta = 0;
  Check(kv_call_measured(cdecl_fn, 1, &arg, &delta) == 4 && delta == -4,
        "a cdecl callee moves the stack pointer by -4, seen " + std::to_string(delta));
#endif

  // Every export once without a port (stdcall on 32-bit), and the argument
  // checks.
  char version[KV_VERSION_SIZE + 4];
  std::memset(version, 'x', sizeof version);
  Check(Result(Call(GetSysVerion, {0x1234, U(version)})) == 0, "version result");
  Check(std::memcmp(version, "Kavro_DLL_V3.05", 16) == 0 && version[16] == 'x', "version text");
  Check(AsHandle(Call(CommOpen, {U("COM99")})) == nullptr, "a missing port gives null");
  Check(AsHandle(Call(CommOpenWithBaud, {U("COM1"), 115200})) == nullptr, "115200 gives null");
  Check(Result(Call(CommClose, {0})) == KV_ERR_CLOSE, "closing null fails");
  char trace[KV_TRACE_SIZE_MAX] = "untouched";
  unsigned char area[KV_RESET_INFO_SIZE];
  // Each command with an address, at address 16.
  for (int which = 0; which < kExportCount; ++which) {
    const ArgShape &shape = kShapes[which];
    if (!shape.address) continue;
    Arg args[6] = {0, 16};
    int n = 2;
    if (shape.value) args[n++] = 0x31;
    if (shape.second) args[n++] = 0x32;
    if (shape.out) args[n++] = U(area);
    args[n++] = U(trace);
    Check(Result(Call(which, args, n)) == KV_ERR_PARAM, kExports[which]);
  }
  Check(Result(Call(SetBaud, {0, 0, 57600, U(trace)})) == KV_ERR_PARAM, "SetBaud");
  Check(std::strcmp(trace, "untouched") == 0, "argument checks leave the trace alone");

  if (argc > 1) {
    RunTable(argv[1]);
    RunResetTimeouts(argv[1]);
  } else
    std::printf("no COM port given: end-to-end cases skipped\n");

  return kavro::wintest::Tally();
}
