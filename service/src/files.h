// Reading the small files the service is given (its configuration, the
// token, the broker credentials) without trusting their size, and the
// permission check for the ones that hold a secret.
#pragma once

#include <cstddef>
#include <string>

namespace kavrod {

// Reads the whole file into text when it holds at most limit bytes. At most
// limit + 1 bytes are read, so a huge or endless file (/dev/zero) costs no
// more than a small one. Returns an error naming the file as "the <what>
// <path>", empty on success.
std::string ReadBoundedFile(const std::string &path, size_t limit, const std::string &what,
                            std::string &text);

// The most a token file may hold.
constexpr size_t kMaxTokenFileBytes = size_t{4} * 1024;

// The token in a token file: its first line without the spaces around it
// (empty when there is none). Read as ReadBoundedFile reads, up to
// kMaxTokenFileBytes; returns its error, empty on success.
std::string ReadTokenFile(const std::string &path, std::string &token);

// Whether the file's group or other users have any access to it: a file
// holding a secret should be its owner's alone.
bool OthersMayAccess(const std::string &path);

} // namespace kavrod
