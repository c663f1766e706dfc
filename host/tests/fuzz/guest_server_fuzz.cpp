// libFuzzer harness over the guest queue server's request handling, as a phone or the
// kiosk reaches it: routing, the guards, query strings, percent-decoding and the JSON
// bodies of additions, controls and the kiosk's state. No socket: each input is one request.
//
// Input: byte 0 holds flags (bit 0: from loopback, bit 1: with this run's token), then
// lines: the method, the target, headers ("Name: value") up to an empty line, the body.
// Every outside service points at a closed loopback port, so nothing leaves the process.
// Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "queue_server/queue_server.h"
#include "util/text.h"

namespace {

class FuzzExchange : public vx::http::Exchange {
 public:
  FuzzExchange(vx::http::Request request, std::string body) : request_(std::move(request)), body_(std::move(body)) {}
  const vx::http::Request& request() const override { return request_; }
  vx::Result<std::string> read_body(std::size_t limit) override {
    if (read_) return vx::make_error("request body already read");
    read_ = true;
    if (body_.size() > limit) return vx::make_error("request body too large");
    return body_;
  }

 private:
  vx::http::Request request_;
  std::string body_;
  bool read_ = false;
};

struct Server {
  std::shared_ptr<vx::QueueServer> queue;
  std::string token;
};

Server& server() {
  static Server s = [] {
    auto queue = std::make_shared<vx::QueueServer>(0, std::vector<std::string>{"192.168.1.5"},
                                                   vx::GuestAssets{"TOKEN=__VX_TOKEN__", "PNG"});
    queue->set_radio_bases({"http://127.0.0.1:9"});
    vx::http::Request page;
    page.method = "GET";
    page.target = "/";
    page.remote_is_loopback = true;
    FuzzExchange exchange(page, "");
    const std::string body = queue->handle(exchange).body;
    return Server{queue, body.substr(body.find('=') + 1)};
  }();
  return s;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  Server& s = server();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  vx::http::Request request;
  request.method = std::string(next_line(rest));
  request.target = std::string(next_line(rest));
  request.remote_is_loopback = data[0] & 1;
  // Phones at many addresses, so the rate limit per address does not end the exploring.
  request.remote_ip = request.remote_is_loopback ? "127.0.0.1" : "192.168.1." + std::to_string(size % 250 + 2);
  if (data[0] & 2) request.headers.emplace_back("X-VX-Token", s.token);
  for (std::string_view line; !rest.empty() && !(line = next_line(rest)).empty();) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(vx::trim_whitespace(line.substr(colon + 1))));
  }
  FuzzExchange exchange(std::move(request), std::string(rest));
  const vx::http::Response r = s.queue->handle(exchange);
  // Every answer is a real status, and what it says in JSON is valid UTF-8.
  if (r.status < 200 || r.status > 599) std::abort();
  if (!r.body.empty() && r.body.front() == '{' && !vx::is_valid_utf8(r.body)) std::abort();
  return 0;
}
