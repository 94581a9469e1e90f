// Feeds arbitrary unit byte streams to every command export over the memory
// port. Input: command selector, address, two argument bytes, the length of
// the first chunk (what the unit sends after the command frame), then the
// stream; the rest is the second chunk (what it sends after the ENQ).
//
// Checks: nothing written past the trace buffer or the output area, the
// trace is well formed, and the result is exactly what the protocol's rules
// give for those bytes (so 0 only for a valid positive reply).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <iterator>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "commands/export_calls.h"
#include "port/memory_port.h"
#include "port/supported_rates.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kavro::commands::CommandRecord;
using kavro::commands::kCatalogue;
using kavro::commands::kCommandCount;

// The rates the fuzzer tries: the six the unit knows and two it does not.
constexpr size_t kRateCount = std::size(kavro::port::kSupportedRates) + 2;
uint32_t RateFor(uint8_t selector) {
  const size_t i = selector % kRateCount;
  if (i < std::size(kavro::port::kSupportedRates)) return kavro::port::kSupportedRates[i].baud;
  return i == kRateCount - 1 ? 57600 : 0;
}

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xCC;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// What the protocol's rules give for this exchange, worked out from the
// bytes alone; data receives what a positive reply hands back.
// Of the command it takes only its record's facts: first letter, reply
// area, code offset and what it hands back.
int Expected(const CommandRecord &c, bool args_ok, const Bytes &a, const Bytes &b, Bytes &data) {
  if (!args_ok) return KV_ERR_PARAM;
  if (a.size() < 3 || a[0] != 0x06) return KV_ERR_PROTOCOL;
  if (b.size() < 5 || b[0] != 0x02) return KV_ERR_PROTOCOL;
  const int len = (b[3] - '0') * 10 + (b[4] - '0');
  if (len + 7 > static_cast<int>(c.reply_area)) return KV_ERR_PROTOCOL;
  if (static_cast<int>(b.size()) != len + 7) return KV_ERR_PROTOCOL; // missing or surplus bytes
  uint8_t area[40] = {};
  std::memcpy(area, b.data(), b.size());
  uint8_t bcc = 0;
  for (int i = 0; i <= len + 5; ++i)
    bcc ^= area[i];
  if (bcc != area[len + 6]) return KV_ERR_BCC;
  if (area[6] != static_cast<uint8_t>(c.letters[0])) return KV_ERR_PROTOCOL;
  if (area[5] != 'P') return area[c.code_offset] == 0 ? KV_ERR_PROTOCOL : area[c.code_offset];
  if (c.hand_back == kavro::commands::HandBack::DecodedAddress)
    data = {static_cast<uint8_t>((area[9] - '0') * 10 + (area[10] - '0'))};
  else
    data.assign(area + 9, area + 9 + c.data_size);
  return KV_OK;
}

bool IsHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); }

// Lines of "TX: " or "RX: ", "XX " groups, "\r\n"; the first is the command frame.
void CheckTrace(const char *trace, size_t capacity) {
  const size_t len = strnlen(trace, capacity);
  if (len >= capacity) Fail("trace not terminated within its buffer");
  const char *p = trace;
  if (std::strncmp(p, "TX: 02 ", 7) != 0) Fail("trace does not start with the command frame");
  while (*p) {
    if (std::strncmp(p, "TX: ", 4) != 0 && std::strncmp(p, "RX: ", 4) != 0) Fail("bad tag");
    p += 4;
    while (IsHex(p[0]) && IsHex(p[1]) && p[2] == ' ')
      p += 3;
    if (p[0] != '\r' || p[1] != '\n') Fail("bad byte group or line end");
    p += 2;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const CommandRecord &c = kCatalogue[data[0] % kCommandCount];
  const uint8_t address = data[1] % 20; // mostly valid, sometimes above 15
  const uint8_t arg1 = data[2], arg2 = data[3];
  const size_t split = data[4];
  const uint8_t *stream = data + 5;
  const size_t stream_len = size - 5;
  const size_t a_len = split < stream_len ? split : stream_len;
  const Bytes a(stream, stream + a_len), b(stream + a_len, stream + stream_len);

  kavro::port::memory::ScriptNextOpen({a, b});
  HANDLE h = Kavro_CommOpen("memory");
  if (!h) Fail("open");

  std::vector<char> trace(c.trace_size + kGuard, static_cast<char>(kGuardByte));
  std::strcpy(trace.data(), "untouched");
  std::vector<uint8_t> out(c.data_size + kGuard, kGuardByte);
  char *t = trace.data();
  uint8_t *o = out.data();

  // The argument rules, stated here on their own: addresses and new
  // addresses up to 15, the six rates; the address query takes no address.
  kavro::commands::CommandArgs args{address, arg1, arg2};
  bool args_ok = !c.takes_address || address <= 15;
  switch (c.param) {
  case kavro::commands::ParamShape::Rate:
    args.value = RateFor(arg1);
    args_ok = args_ok && kavro::port::FindSupportedRate(args.value) != nullptr;
    break;
  case kavro::commands::ParamShape::NewAddress:
    args.value = arg1 % 20;
    args_ok = args_ok && args.value <= 15;
    break;
  default: break;
  }
  const int r = kavro::commands::CallExport(c, h, args, o, t);
  const size_t written = kavro::port::memory::Written(h).size();
  if (Kavro_CommClose(h) != KV_OK) Fail("close");
  // The handle is stale now, and a made-up one (its value taken from the
  // input) is no better: a close fails, a command fails with the TX line only.
  const auto refused = [](HANDLE bad, const char *what) {
    if (Kavro_CommClose(bad) != KV_ERR_CLOSE) Fail(what);
    char bad_trace[KV_TRACE_SIZE_MAX];
    uint8_t bad_state[KV_STATE_SIZE];
    if (Kavro_QueryState(bad, 0, bad_state, bad_trace) != KV_ERR_PROTOCOL ||
        std::strcmp(bad_trace, "TX: 02 30 30 30 33 41 50 30 03 23 \r\n") != 0)
      Fail(what);
  };
  refused(h, "a closed handle was not refused");
  uintptr_t forged_value = 0;
  std::memcpy(&forged_value, data, size < sizeof forged_value ? size : sizeof forged_value);
  refused(reinterpret_cast<HANDLE>(forged_value), "a made-up handle was not refused");

  for (size_t i = c.trace_size; i < trace.size(); ++i)
    if (static_cast<uint8_t>(trace[i]) != kGuardByte) Fail("written past the trace buffer");
  for (size_t i = c.data_size; i < out.size(); ++i)
    if (out[i] != kGuardByte) Fail("written past the output area");

  Bytes want_data;
  const int want = Expected(c, args_ok, a, b, want_data);
  if (r != want) {
    std::fprintf(stderr, "%s: result %d, the bytes give %d\n", c.export_name, r, want);
    Fail("result");
  }
  if (want == KV_ERR_PARAM) {
    if (std::strcmp(t, "untouched") != 0 || written != 0) Fail("argument check sent or traced");
    return 0;
  }
  CheckTrace(t, c.trace_size);
  if (r == KV_OK) {
    if (!want_data.empty() && std::memcmp(o, want_data.data(), want_data.size()) != 0)
      Fail("data handed back");
  } else {
    for (size_t i = 0; i < c.data_size; ++i)
      if (out[i] != kGuardByte) Fail("output area written on failure");
  }
  return 0;
}
