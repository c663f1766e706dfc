/*
 * Builds JSON error answers and reads text bodies, with read_text_body reporting failure as a
 * message that body_refusal turns into a status.
 */
#include "util/http_routes.h"

#include "util/json_writer.h"
#include "util/text.h"
#include "util/url.h"

namespace vx::http {

Response error_response(unsigned status, std::string_view message) {
  JsonWriter w;
  // Messages can quote what a caller sent (a path, a parser's last read bytes).
  w.begin_object().member("error", to_valid_utf8(message)).end_object();
  return Response::json(status, w.take());
}

namespace {
// body_refusal picks 413 by comparing this exact text, so it must match what read_body reports
// past its limit; otherwise an oversized chunked body gets 400.
constexpr std::string_view kTooLarge = "request body too large";
}

Result<std::string> read_text_body(Exchange& exchange, std::size_t limit) {
  if (const auto length = exchange.request().header("content-length")) {
    if (const auto n = parse_u64(*length); n && *n > limit) return make_error(std::string(kTooLarge));
  }
  auto body = exchange.read_body(limit);
  if (!body) return make_error(body.error());
  if (!is_valid_utf8(*body)) return make_error("stream did not contain valid UTF-8");
  return body;
}

Response body_refusal(const std::string& why, Response (*error)(unsigned status, std::string_view message)) {
  return error(why == kTooLarge ? 413 : 400, why);
}

}  // namespace vx::http
