#include "util/http_routes.h"

#include "util/json_writer.h"
#include "util/text.h"

namespace vx::http {

Response error_response(unsigned status, std::string_view message) {
  JsonWriter w;
  // Messages can quote what a caller sent (a path, a parser's last read bytes).
  w.begin_object().member("error", to_valid_utf8(message)).end_object();
  return Response::json(status, w.take());
}

}  // namespace vx::http
