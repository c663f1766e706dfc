// Routing for the host's servers: each server lists its routes in one table (method, path,
// guards, handler) and answers its failures in one shape.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_server.h"

namespace vx::http {

// The error shape outside the Subsonic view: the status says what kind of failure it is,
// the body {"error": message} says which.
Response error_response(unsigned status, std::string_view message);

// A request body of at most `limit` bytes (a declared larger one is refused before it is
// read), in valid UTF-8; else the answer that refuses it: 413 when too large, else 400.
// `error` shapes that answer.
Result<std::string> read_text_body(Exchange& exchange, std::size_t limit);
Response body_refusal(const std::string& why, Response (*error)(unsigned status, std::string_view message) = error_response);

// A route takes a request whose method matches (HEAD takes GET's) and whose path is
// `path`, or starts with it when `path` ends in '/' ("/" itself is the root alone). Its
// guards run in order; the first that answers refuses the request with that answer. Call
// is the server's per-request context.
template <class Call>
struct Route {
  using Guard = std::optional<Response> (*)(Call&);
  using Handler = Response (*)(Call&);

  std::string_view method;
  std::string_view path;
  std::vector<Guard> guards;
  Handler handler;

  bool takes(std::string_view p) const {
    const bool prefix = path.size() > 1 && path.back() == '/';  // "/" itself is the root alone
    return prefix ? p.substr(0, path.size()) == path : p == path;
  }
};

template <class Call>
using Routes = std::vector<Route<Call>>;

// Runs the route a request takes. None: 405 (with Allow) when its path is known under
// another method, else 404; both in the shape `error` makes.
template <class Call>
Response dispatch(const Routes<Call>& routes, std::string_view method, std::string_view path, Call& call,
                  Response (*error)(unsigned status, std::string_view message) = error_response) {
  std::string allow;
  for (const auto& route : routes) {
    if (!route.takes(path)) continue;
    // HEAD is GET without the body, which the server core leaves out.
    if (route.method != method && !(method == "HEAD" && route.method == "GET")) {
      if (allow.find(route.method) == std::string::npos) allow += (allow.empty() ? "" : ", ") + std::string(route.method);
      continue;
    }
    for (const auto guard : route.guards) {
      if (auto refused = guard(call)) return std::move(*refused);
    }
    return route.handler(call);
  }
  const std::string what = std::string(method) + " " + std::string(path);
  if (allow.empty()) return error(404, "not found: " + what);
  Response r = error(405, "method not allowed: " + what);
  r.headers.emplace_back("Allow", allow);
  return r;
}

}  // namespace vx::http
