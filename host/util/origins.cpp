#include "util/origins.h"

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

}  // namespace vx
