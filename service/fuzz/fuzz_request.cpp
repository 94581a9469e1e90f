// Feeds arbitrary request fields to the HTTP request checks. Input: the
// Host value, the Authorization value and the request target, separated by
// newlines.
//
// Checks: a Host taken as well formed holds no user part, path, query or
// white space; a Bearer credential yields exactly what follows the spaces;
// a token read from the query without escapes or "+" is part of the query;
// a logged path is printable ASCII, bounded, and decodes back to the
// path's first bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/pct_string_view.hpp>

#include "log.h"
#include "security.h"

namespace {

[[noreturn]] void Die(const char *what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_request: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string_view Field(std::string_view &input) {
  const size_t end = input.find('\n');
  const std::string_view field = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return field;
}

void CheckHost(std::string_view host) {
  if (kavrod::Security::HostWellFormed(host) &&
      host.find_first_of("@/?# \t\r\n") != std::string_view::npos)
    Die("malformed Host taken as well formed", host);
}

void CheckToken(std::string_view authorization, std::string_view query) {
  const auto token = kavrod::PresentedToken(authorization, query);
  std::string scheme(authorization.substr(0, 7));
  for (char &c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t start = authorization.find_first_not_of(' ', 6);
  if (scheme == "bearer " && start != std::string_view::npos) {
    if (!token || *token != authorization.substr(start))
      Die("Bearer credential misread", authorization);
    return;
  }
  if (token && query.find_first_of("%+") == std::string_view::npos &&
      query.find(*token) == std::string_view::npos)
    Die("token not from the query", query);
}

void CheckLoggedPath(std::string_view path) {
  const std::string logged = kavrod::LoggedPath(path);
  if (logged.size() > 3 * kavrod::kLoggedPathBytes + 3) Die("logged path too long", logged);
  for (char c : logged)
    if (c <= ' ' || c >= 0x7F) Die("logged path not printable", logged);
  const bool cut = path.size() > kavrod::kLoggedPathBytes;
  std::string_view encoded(logged);
  if (cut) {
    if (encoded.size() < 3 || encoded.substr(encoded.size() - 3) != "...")
      Die("cut path without ...", logged);
    encoded.remove_suffix(3);
  }
  const auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) Die("logged path not percent-encoded", logged);
  if (pct->decode() != path.substr(0, kavrod::kLoggedPathBytes))
    Die("logged path does not decode to the path", logged);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    kavrod::log::SetLevel(kavrod::log::Level::Error);
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::string_view host = Field(input);
  const std::string_view authorization = Field(input);
  const std::string_view target = input;
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  CheckHost(host);
  CheckToken(authorization, query);
  CheckLoggedPath(path);
  return 0;
}
