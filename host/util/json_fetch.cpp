/*
 * Issues one GET per hop in a loop and parses the final body as JSON. Each redirect target is
 * resolved against the URL just fetched, not the first one, so the checks hold from hop to hop.
 * Transport, status, redirect and parse failures come back as errors.
 */
#include "util/json_fetch.h"

#include <algorithm>
#include <chrono>

#include "util/http_client.h"
#include "util/text.h"

namespace vx {

using nlohmann::json;

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string_view https_host(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

Result<std::string> resolve_redirect(std::string_view current, std::string_view location) {
  // Tested before the single slash below, which would also match and treat another host's name as
  // a path.
  if (location.substr(0, 2) == "//") return make_error("protocol-relative redirect refused");
  if (location.substr(0, 1) == "/") {
    const auto scheme = current.find("://");
    if (scheme == std::string_view::npos) return make_error("bad base url");
    const auto path = current.find('/', scheme + 3);
    return std::string(current.substr(0, path)) + std::string(location);
  }
  if (starts_with_ci(location, "https://")) {
    // The host comparison is exact, so a different port or letter case also counts as another
    // host.
    if (!starts_with_ci(current, "https://") || https_host(location) != https_host(current)) {
      return make_error("redirect to a different host");
    }
    return std::string(location);
  }
  return make_error("unsafe redirect refused");
}

Result<json> get_json(const std::string& url, int timeout_seconds, int max_redirects) {
  std::string at = url;
  for (int followed = 0;;) {
    http::GetOptions options;
    options.timeout = std::chrono::seconds(timeout_seconds);
    options.connect_timeout = std::min<std::chrono::milliseconds>(options.connect_timeout, options.timeout);
    options.max_body = 1 << 20;  // an update document is a few hundred bytes
    auto reply = http::get(at, options);
    if (!reply) return make_error(reply.error());
    if (reply->status >= 400) return make_error(http::status_error(reply->status));
    if (reply->status >= 300) {
      const auto location = reply->header("location");
      if (!location) return make_error("redirect without Location");
      auto next = resolve_redirect(at, *location);
      if (!next) return make_error(next.error());
      // Tested before counting: 0 refuses the first redirect, and 2 allows three GETs in all.
      if (followed >= max_redirects) return make_error("too many redirects");
      ++followed;
      at = std::move(*next);
      continue;
    }
    if (reply->over_cap) return make_error("response too large");
    try {
      return json::parse(reply->body);
    } catch (const json::exception& e) {
      return make_error(e.what());
    }
  }
}

}  // namespace vx
