/*
 * Decides from the text alone, with no name lookup, whether a page origin or a Host header is
 * accepted. host_header_name takes off the port, the brackets and one trailing dot, and both Host
 * checks work on its result, so a malformed header fails either of them. guest_hosts_from_env
 * builds names in the same dotless form, so they compare directly with what host_header_name
 * returns.
 */
#include "util/origins.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "util/text.h"

namespace vx {

bool is_allowed_local_origin(std::string_view origin) {
  for (std::string_view o : kWebViewOrigins) {
    if (origin == o) return true;
  }
  constexpr std::string_view kHttp = "http://";
  if (origin.substr(0, kHttp.size()) != kHttp) return false;
  std::string_view host = origin.substr(kHttp.size());
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host == "::1" || host == "127.0.0.1" || iequals_ascii(host, "localhost");
}

// The result is a view into host, so it must not outlive the caller's buffer.
std::optional<std::string_view> host_header_name(std::string_view host) {
  std::string_view name, rest;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else {
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!rest.empty()) {
    // Six characters are the colon and up to five digits. Only the shape is checked: ":99999"
    // passes, and so does a bare ":". An unbracketed "::1" ends here, since its rest "::1" has a
    // non-digit after the first colon.
    if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // the absolute form
  if (name.empty()) return std::nullopt;
  return name;
}

bool is_loopback_host(std::string_view host) {
  const auto name = host_header_name(host);
  return name && (*name == "127.0.0.1" || *name == "::1" || iequals_ascii(*name, "localhost"));
}

bool is_guest_host(std::string_view host, const std::vector<std::string>& listed) {
  const auto name = host_header_name(host);
  if (!name) return false;
  // inet_pton needs a terminated string, which a view into the header does not give.
  const std::string text(*name);
  unsigned char addr[16];
  if (::inet_pton(AF_INET, text.c_str(), addr) == 1) return true;
  if (host.front() == '[' && ::inet_pton(AF_INET6, text.c_str(), addr) == 1) return true;
  if (iequals_ascii(*name, "localhost")) return true;
  constexpr std::string_view kLocal = ".local";
  // The strict size test refuses a bare ".local", which has no name in front.
  if (name->size() > kLocal.size() && iequals_ascii(name->substr(name->size() - kLocal.size()), kLocal)) return true;
  for (const auto& allowed : listed) {
    if (iequals_ascii(*name, allowed)) return true;
  }
  return false;
}

std::vector<std::string> guest_hosts_from_env() {
  std::vector<std::string> out;
  const char* v = std::getenv("VELLUMOX_GUEST_HOSTS");
  if (!v) return out;
  std::string_view rest(v);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = trim_whitespace(rest.substr(0, comma));
    // "a.local., ,b" gives "a.local" and "b": blank items are dropped.
    if (!item.empty() && item.back() == '.') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

}  // namespace vx
