// Small JSON documents from outside services (the update feed, the radio directory), with
// redirects followed by hand so that none leaves the first host or drops to plain http.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vx {

// The next URL of a redirect: same-origin paths and https on the same host only.
Result<std::string> resolve_redirect(std::string_view current, std::string_view location);
// GET and parse JSON, following at most max_redirects safe redirects by hand.
Result<nlohmann::json> get_json(const std::string& url, int timeout_seconds, int max_redirects);

}  // namespace vx
