/*
 * Appends bytes or text to a buffer that already holds trace text. Each of the three exported
 * functions finds the end of that text, checks that the whole addition and its NUL fit, and only
 * then writes, so a refusal leaves the buffer as it was.
 */
#include "protocol/trace.h"

#include <cstring>

namespace kavro::protocol {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Reads no further than capacity. Without a NUL it returns capacity itself, which the callers
// refuse.
size_t BoundedLength(const char *text, size_t capacity) {
  const void *nul = std::memchr(text, '\0', capacity);
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : capacity;
}

// Writes no NUL: the caller has checked the room and ends the text at the returned position.
char *WriteHex(char *at, const uint8_t *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    *at++ = kHexDigits[bytes[i] >> 4];
    *at++ = kHexDigits[bytes[i] & 0x0F];
    *at++ = ' ';
  }
  return at;
}

} // namespace

bool TraceAppendHex(char *text, size_t capacity, const uint8_t *bytes, size_t count) {
  const size_t used = BoundedLength(text, capacity);
  if (used >= capacity || capacity - used < 3 * count + 1) return false;
  *WriteHex(text + used, bytes, count) = '\0';
  return true;
}

bool TraceAppendLine(char *text, size_t capacity, const char *tag, const uint8_t *bytes,
                     size_t count) {
  const size_t used = BoundedLength(text, capacity);
  const size_t tag_len = std::strlen(tag);
  // The last 3 are CR, LF and NUL: ten bytes after "TX: " need 4 + 30 + 3 = 37 free.
  if (used >= capacity || capacity - used < tag_len + 3 * count + 3) return false;
  char *at = text + used;
  // The line's NUL comes with the "\r\n" copied below.
  std::memcpy(at, tag, tag_len); // NOLINT(bugprone-not-null-terminated-result)
  at = WriteHex(at + tag_len, bytes, count);
  std::memcpy(at, "\r\n", 3);
  return true;
}

bool TraceAppendText(char *text, size_t capacity, const char *src) {
  const size_t used = BoundedLength(text, capacity);
  const size_t len = std::strlen(src);
  if (used >= capacity || capacity - used < len + 1) return false;
  std::memcpy(text + used, src, len + 1);
  return true;
}

} // namespace kavro::protocol
