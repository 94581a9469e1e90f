// Trace text: one line per frame, "TX: " or "RX: ", "%02X " per byte, "\r\n".
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::protocol {

constexpr char kTxTag[] = "TX: ";
constexpr char kRxTag[] = "RX: ";

// Characters of one trace line for n bytes, without the NUL.
constexpr size_t TraceLineLength(size_t n) { return 3 * n + 6; }

// Appends "%02X " for each byte to the NUL-terminated text. capacity is the
// size of the whole buffer; when the result would not fit with its NUL,
// nothing is written and false is returned.
bool TraceAppendHex(char *text, size_t capacity, const uint8_t *bytes, size_t count);

// Appends a whole line: tag, the bytes, "\r\n". All or nothing, as above.
bool TraceAppendLine(char *text, size_t capacity, const char *tag, const uint8_t *bytes,
                     size_t count);

// Appends the NUL-terminated src to text, all or nothing, as above.
bool TraceAppendText(char *text, size_t capacity, const char *src);

} // namespace kavro::protocol
