// Who may talk to the service: the Host header against DNS rebinding, the
// browser Origin against the allow-list, and the bearer token.
#pragma once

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
  // Origin: the service's own (http:// and an allowed Host) or a configured one.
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

// The token a request presents: "Authorization: Bearer T", or "token=T" in
// the query string. Empty when none.
std::string PresentedToken(std::string_view authorization, std::string_view query);

} // namespace kavrod
