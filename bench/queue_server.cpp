// The guest queue server under a guest flood, for bench/run.
//   vx_bench_queue serve ITEMS   runs the server on 0.0.0.0 with a snapshot of ITEMS songs
//                                published over loopback; prints "port <port> bytes <n>"
//                                (the /api/queue answer's size) and runs until SIGINT/SIGTERM.
//   vx_bench_queue probe PORT SECONDS INTERVAL_MS
//                                the kiosk's polling: GET /api/pending over loopback every
//                                INTERVAL_MS on one kept connection; prints
//                                "probe n=<count> median_ms=<m> p99_ms=<p> bad=<non-200>".
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "queue_server/queue_server.h"
#include "util/http_server.h"

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Plays either side of a load test: serve runs a QueueServer filled with a generated snapshot, and
// probe times regular polling from another process. Both use Client, which sends one request at a
// time over a single connection. serve must publish the snapshot before it prints its port,
// because that line tells the caller the server is ready. It then sleeps until a signal arrives,
// while the HTTP server's own threads do the work.
class Client {
 public:
  explicit Client(std::uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  // Only a POST carries the body; prepare_payload sets its Content-Length, without which the
  // server could not tell where it ends. There is no reconnect: if the connection is lost, Beast
  // throws.
  std::pair<unsigned, std::string> request(bhttp::verb verb, const std::string& target, std::string body = {}) {
    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (verb == bhttp::verb::post) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = std::move(body);
      req.prepare_payload();
    }
    bhttp::write(stream_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buffer_, res);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  // Must come before stream_, which is built on it.
  boost::asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

int serve(std::size_t items) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server starts, because new threads inherit the mask. Otherwise a signal
  // could end the process through its default action instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto queue = std::make_shared<vx::QueueServer>(0, std::vector<std::string>{});
  vx::http::ServerOptions options;
  // The lambda shares ownership of the queue, so it stays alive as long as the server may call it.
  options.pool_for = [queue](const vx::http::Request& r) { return queue->pool_for(r); };
  options.keep_alive_idle = std::chrono::milliseconds(15'000);
  options.background = vx::QueueServer::is_guest;
  auto http = vx::http::HttpServer::bind("0.0.0.0", 0, std::move(options));
  if (!http) {
    std::fprintf(stderr, "vx_bench_queue: %s\n", http.error().c_str());
    return 1;
  }
  (*http)->start([queue](vx::http::Exchange& ex) { return queue->handle(ex); });

  nlohmann::json state = {{"playing", true}, {"positionMs", 61000}, {"volume", 62}};
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < items; ++i) {
    // The moduli make values repeat as in a real queue: 40 artists, 90 albums, durations of 180 to
    // 299, and every third song, from song 0 on, local.
    list.push_back({{"id", "song-" + std::to_string(i)},
                    {"title", "Song number " + std::to_string(i)},
                    {"artist", "Artist " + std::to_string(i % 40)},
                    {"album", "Album " + std::to_string(i % 90)},
                    {"coverArt", "al-" + std::to_string(i % 90)},
                    {"duration", 180 + i % 120},
                    {"source", i % 3 ? "navidrome" : "local"}});
  }
  // Copied before the list is moved away on the next line; the order must not be swapped.
  state["current"] = list.front();
  state["items"] = std::move(list);
  Client kiosk((*http)->port());
  // Published through the route itself, so the server holds the state exactly as a client's POST
  // leaves it. Any answer but 200 ends the run before the port is printed.
  if (kiosk.request(bhttp::verb::post, "/api/state", state.dump()).first != 200) return 1;
  const auto answer = kiosk.request(bhttp::verb::get, "/api/queue");
  std::printf("port %u bytes %zu\n", static_cast<unsigned>((*http)->port()), answer.second.size());
  // Output to a pipe is buffered in full, and this process then waits for a signal, so without the
  // flush a reading script would not see the port.
  std::fflush(stdout);
  int sig = 0;
  // Waits on the same set that was blocked above, then lets the server stop in the normal way.
  sigwait(&stop, &sig);
  (*http)->stop();
  return 0;
}

// Measures the full round trip, with the body read in, on a connection opened before timing
// starts.
int probe(std::uint16_t port, double seconds, int interval_ms) {
  Client kiosk(port);
  std::vector<double> ms;
  int bad = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    // Advances from the planned time, not from now, so slow answers do not stretch the schedule.
    // After a delay, sleep_until returns at once and the overdue polls follow back to back.
    next += std::chrono::milliseconds(interval_ms);
    const auto t0 = Clock::now();
    const auto [status, body] = kiosk.request(bhttp::verb::get, "/api/pending");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The body is compared as well as the status, so an answer with songs pending also counts as
    // bad.
    if (status != 200 || body != R"({"songs":[]})") ++bad;
  }
  std::sort(ms.begin(), ms.end());
  // Takes index p * n, rounded down and capped at the last sample: with 200 samples p99 is index
  // 198, and with 4 the median is index 2, the upper middle one. Without samples it gives 0.
  auto pct = [&](double p) { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("probe n=%zu median_ms=%.3f p99_ms=%.3f bad=%d\n", ms.size(), pct(0.5), pct(0.99), bad);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A mode with too few arguments falls through to the usage text and exit status 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) return serve(std::stoul(argv[2]));
  if (mode == "probe" && argc > 4) return probe(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stod(argv[3]), std::stoi(argv[4]));
  std::fprintf(stderr, "usage: vx_bench_queue serve ITEMS | probe PORT SECONDS INTERVAL_MS\n");
  return 2;
}
