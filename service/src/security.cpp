#include "security.h"

#include <algorithm>
#include <cctype>

#include "files.h"
#include "log.h"

namespace kavrod {
namespace {

constexpr size_t kMaxTokenFileBytes = size_t{4} * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(const std::string &s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

Security::Security(const Config &config, uint16_t port, std::string token)
    : token_(std::move(token)) {
  const std::string p = ":" + std::to_string(port);
  const auto add = [&](const std::string &host) {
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
}

bool Security::HostAllowed(std::string_view host) const {
  const std::string h = Lower(host);
  return std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end();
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
  std::string text;
  if (error = ReadBoundedFile(path, kMaxTokenFileBytes, "token file", text); !error.empty())
    return false;
  token = Trim(text.substr(0, text.find('\n')));
  if (token.empty() || token.size() > 1024) {
    error = "the token file " + path + " must hold one token of 1 to 1024 characters";
    token.clear();
    return false;
  }
  if (OthersMayAccess(path)) log::Warn("token file is readable by others", {{"tokenFile", path}});
  return true;
}

std::string PresentedToken(std::string_view authorization, std::string_view query) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.size() > kBearer.size() && authorization.substr(0, kBearer.size()) == kBearer)
    return std::string(authorization.substr(kBearer.size()));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.substr(0, 6) == "token=") return std::string(part.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

} // namespace kavrod
