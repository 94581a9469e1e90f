// Frame layouts on the line: command frames, the ACK/ENQ control frames and
// reply frames, with their ASCII address and length fields and XOR check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::protocol {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;

// Address field sent instead of a unit address by the address query and the
// initialisation command.
constexpr uint8_t BROADCAST_ADDRESS_FIELD[2] = {'9', '9'};

// Status byte of a positive reply.
constexpr uint8_t kPositiveStatus = 'P';

// A command frame is the text plus STX, address field, length field, ETX, BCC.
constexpr size_t kCommandFrameOverhead = 7;
constexpr size_t kMaxCommandText = 7;
constexpr size_t kMaxCommandFrame = kMaxCommandText + kCommandFrameOverhead;
// A reply frame of text length L has L + 7 bytes; the two length digits
// allow up to 99 text bytes.
constexpr size_t kReplyFrameOverhead = 7;
constexpr size_t kMaxReplyText = 99;
constexpr size_t kMaxReplyFrame = kMaxReplyText + kReplyFrameOverhead;
// Control frames (ACK or ENQ and two more bytes) and the reply header.
constexpr size_t kControlFrameSize = 3;
constexpr size_t kReplyHeaderSize = 5;

// Reply frame offsets.
constexpr size_t kReplyStatusOffset = 5;
constexpr size_t kReplyEchoOffset = 6;
constexpr size_t kReplyDataOffset = 9;

// XOR of count bytes, starting from 0.
uint8_t CalcBcc(const uint8_t *bytes, size_t count);

// Two ASCII decimal digits for an address 0 to 99 (units use 0 to 15).
void EncodeAddressField(uint8_t address, uint8_t field[2]);

// ((d1 - '0') * 10 + (d2 - '0')) modulo 256, without a digit check.
uint8_t DecodeAddressField(uint8_t d1, uint8_t d2);

// (d1 - '0') * 10 + (d2 - '0') as a signed value, without a digit check.
int DecodeLength(uint8_t d1, uint8_t d2);

// Writes STX, address field, length field, text, ETX and BCC into out.
// Returns the frame length, or 0 (nothing written) when the text is shorter
// than the two command letters, longer than kMaxCommandText, or the frame
// does not fit in capacity.
size_t BuildCommandFrame(const uint8_t address_field[2], const uint8_t *text, size_t text_len,
                         uint8_t *out, size_t capacity);

// The unit's direction: writes STX, address field, length field, text
// (status byte, the three echoed command bytes, data), ETX and BCC into out.
// Returns the frame length, or 0 (nothing written) when the text is longer
// than kMaxReplyText or the frame does not fit in capacity.
size_t BuildReplyFrame(const uint8_t address_field[2], const uint8_t *text, size_t text_len,
                       uint8_t *out, size_t capacity);

} // namespace kavro::protocol
