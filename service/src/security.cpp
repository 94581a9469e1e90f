/*
 * Decides whether a request's Host, Origin and token are acceptable, and loads and extracts the
 * tokens. The constructor builds lower-case lists of hosts and origins once, and the checks
 * lower-case their input and look for an exact match. A reload therefore makes a new Security
 * rather than altering one.
 */
#include "security.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cctype>

#include "files.h"
#include "log.h"

namespace kavrod {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F would be in a signed char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

} // namespace

Security::Security(const Config &config, uint16_t port, std::string token)
    : token_(std::move(token)) {
  const std::string p = ":" + std::to_string(port);
  const auto add = [&](const std::string &host) {
    // With port 8080, "::1" becomes "[::1]:8080", while "localhost" becomes "localhost:8080" and
    // an already bracketed literal is not wrapped twice.
    const std::string h = host.find(':') != std::string::npos && host.front() != '['
                              ? "[" + host + "]" + p // an IPv6 literal
                              : host + p;
    hosts_.push_back(Lower(h));
  };
  add(config.listen_host);
  if (config.ListenIsLoopback()) {
    add("localhost");
    add("127.0.0.1");
    add("::1");
  }
  for (const std::string &h : config.host_names)
    add(h);
  for (const std::string &h : hosts_)
    origins_.push_back("http://" + h);
  for (const std::string &o : config.allowed_origins)
    origins_.push_back(Lower(o));
  if (std::find(origins_.begin(), origins_.end(), "null") != origins_.end())
    log::Warn("allowedOrigins lists null: any sandboxed page or local file may connect");
}

bool Security::HostAllowed(std::string_view host) const {
  const std::string h = Lower(host);
  return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
}

bool Security::HostWellFormed(std::string_view host) {
  const auto authority = boost::urls::parse_authority(host);
  // The parser accepts "user@localhost", so the user part needs its own test.
  return authority && !authority->has_userinfo();
}

bool Security::OriginAllowed(std::string_view origin) const {
  const std::string o = Lower(origin);
  return std::find(origins_.begin(), origins_.end(), o) != origins_.end();
}

bool Security::TokenMatches(std::string_view presented) const {
  if (token_.empty()) return true;
  // Every byte of the token is compared, whatever the presented length.
  volatile unsigned char diff = presented.size() == token_.size() ? 0 : 1;
  for (size_t i = 0; i < token_.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = static_cast<unsigned char>(diff | (p ^ static_cast<unsigned char>(token_[i])));
  }
  return diff == 0;
}

bool LoadToken(const std::string &path, std::string &token, std::string &error) {
  if (error = ReadTokenFile(path, token); !error.empty()) return false;
  if (token.empty() || token.size() > 1024) {
    error = "the token file " + path + " must hold one token of 1 to 1024 characters";
    // Cleared so that a refused token does not reach the caller.
    token.clear();
    return false;
  }
  if (OthersMayAccess(path)) log::Warn("token file is readable by others", {{"tokenFile", path}});
  return true;
}

std::optional<std::string> PresentedToken(std::string_view authorization, std::string_view query) {
  // credentials = auth-scheme 1*SP token68; the scheme is case-insensitive.
  constexpr std::string_view kScheme = "bearer";
  // The size test guards the index at 6. "Bearer   abc" gives "abc"; another scheme, or "Bearer"
  // followed only by spaces, falls through to the query.
  if (authorization.size() > kScheme.size() && authorization[kScheme.size()] == ' ' &&
      Lower(authorization.substr(0, kScheme.size())) == kScheme) {
    const size_t start = authorization.find_first_not_of(' ', kScheme.size());
    if (start != std::string_view::npos) return std::string(authorization.substr(start));
  }
  // Boost.URL 1.81's parse_query measures its input with strlen: it gets a
  // terminated copy, and a NUL (which no request target holds) is refused.
  if (query.find('\0') != std::string_view::npos) return std::nullopt;
  // The parsed parameters are views into this string, so it must outlive the loop below.
  const std::string terminated(query);
  const auto params = boost::urls::parse_query(terminated);
  if (!params) return std::nullopt;
  const boost::urls::encoding_opts form(true);
  // The first "token" key wins: "token=a%2Bb+c" gives "a+b c", and a bare "token" gives an empty
  // string.
  for (const auto &param : *params)
    if (param.key.decode(form) == "token")
      return param.has_value ? param.value.decode(form) : std::string();
  return std::string();
}

std::string LoggedPath(std::string_view path) {
  static constexpr boost::urls::grammar::lut_chars kPrintable(
      [](char c) { return c > ' ' && c < 0x7F && c != '%'; });
  // Cut before encoding, so the limit counts received bytes and the result can reach 300
  // characters plus the dots. A received "%20" is logged as "%2520".
  std::string out = boost::urls::encode(path.substr(0, kLoggedPathBytes), kPrintable);
  if (path.size() > kLoggedPathBytes) out += "...";
  return out;
}

} // namespace kavrod
