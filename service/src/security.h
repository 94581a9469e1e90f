// Who may talk to the service: the Host header against DNS rebinding, the
// browser Origin against the allow-list, and the bearer token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace kavrod {

class Security {
public:
  // port: the port actually bound (the configured one may be 0).
  Security(const Config &config, uint16_t port, std::string token);

  // Host: one of the listen address, the loopback names when listening on
  // loopback, or a configured host name, each with the port.
  bool HostAllowed(std::string_view host) const;
  // Host is host[:port] and nothing more (no user part, no path); empty is
  // well formed.
  static bool HostWellFormed(std::string_view host);
  // Origin: the service's own (http:// and an allowed Host) or a configured
  // one; "null" only when configured.
  bool OriginAllowed(std::string_view origin) const;
  bool TokenRequired() const { return !token_.empty(); }
  // Compares in time that depends only on the token's length.
  bool TokenMatches(std::string_view presented) const;

private:
  std::vector<std::string> hosts_;
  std::vector<std::string> origins_;
  std::string token_;
};

// Reads the token: the file's first line, without surrounding white space.
bool LoadToken(const std::string &path, std::string &token, std::string &error);

// The token a request presents: "Authorization: Bearer T" (the scheme in
// any case), or "token=T" in the query string, percent-decoded with "+" as
// a space, as a browser encodes a form. Empty when none; nullopt when the
// query is malformed (a bad escape, a character a query cannot hold).
std::optional<std::string> PresentedToken(std::string_view authorization, std::string_view query);

// A request's path for the log: its first kLoggedPathBytes bytes, each byte
// that is not printable ASCII, and "%" itself, percent-encoded (so the log
// line is valid JSON and decodes back to the bytes received), and "..."
// when cut.
constexpr size_t kLoggedPathBytes = 100;
std::string LoggedPath(std::string_view path);

} // namespace kavrod
