/*
 * Builds frames and converts their number fields. Each public builder checks the text length
 * against its own limits, then both use one routine that lays out the envelope and closes it with
 * the XOR of all bytes before the last. The decoders take any byte values, so a caller must
 * range-check a decoded length.
 */
#include "protocol/frame.h"

#include <cstring>

namespace kavro::protocol {

uint8_t CalcBcc(const uint8_t *bytes, size_t count) {
  uint8_t bcc = 0;
  for (size_t i = 0; i < count; ++i)
    bcc ^= bytes[i];
  return bcc;
}

void EncodeAddressField(uint8_t address, uint8_t field[2]) {
  // Only the last two decimal digits survive: 123 becomes '2', '3'.
  field[0] = static_cast<uint8_t>('0' + (address / 10) % 10);
  field[1] = static_cast<uint8_t>('0' + address % 10);
}

uint8_t DecodeAddressField(uint8_t d1, uint8_t d2) {
  return static_cast<uint8_t>((static_cast<int>(d1) - '0') * 10 + (static_cast<int>(d2) - '0'));
}

int DecodeLength(uint8_t d1, uint8_t d2) {
  // Non-digits can make this negative: '/' and '9' give -10 + 9 = -1.
  return (static_cast<int>(d1) - '0') * 10 + (static_cast<int>(d2) - '0');
}

namespace {

// Both directions share the envelope: STX, address field, length, text, ETX, BCC.
size_t BuildFrame(const uint8_t address_field[2], const uint8_t *text, size_t text_len,
                  uint8_t *out, size_t capacity) {
  const size_t n = text_len + kCommandFrameOverhead;
  if (n > capacity) return 0;
  std::memset(out, 0, n);
  out[0] = STX;
  out[1] = address_field[0];
  out[2] = address_field[1];
  // Two digits suffice because both callers cap text_len at 99 or below; 7 gives '0', '7' and n =
  // 14.
  out[3] = static_cast<uint8_t>('0' + text_len / 10);
  out[4] = static_cast<uint8_t>('0' + text_len % 10);
  // With empty text the pointer may be null, which memcpy must not get even for zero bytes.
  if (text_len) std::memcpy(out + 5, text, text_len);
  out[n - 2] = ETX;
  // The BCC slot is still zero, so this is the XOR of STX through ETX.
  out[n - 1] = CalcBcc(out, n);
  return n;
}

} // namespace

size_t BuildCommandFrame(const uint8_t address_field[2], const uint8_t *text, size_t text_len,
                         uint8_t *out, size_t capacity) {
  if (text_len < 2 || text_len > kMaxCommandText) return 0;
  return BuildFrame(address_field, text, text_len, out, capacity);
}

size_t BuildReplyFrame(const uint8_t address_field[2], const uint8_t *text, size_t text_len,
                       uint8_t *out, size_t capacity) {
  if (text_len > kMaxReplyText) return 0;
  return BuildFrame(address_field, text, text_len, out, capacity);
}

} // namespace kavro::protocol
