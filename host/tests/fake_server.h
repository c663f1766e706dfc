// A loopback HTTP server standing in for an outside service: answers through a route
// function and notes what it was asked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/http_server.h"
#include "util/url.h"

namespace vx::test {

// Binds a real HTTP server to a loopback port and passes each request to the test's route, after
// recording its target, path, query and "id" count. Requests arrive through the server's callback
// while the test reads the records, so both sides take one mutex and the getters return copies.
// Destruction stops the server, then waits for the request permits to come back.
class FakeServer {
 public:
  // The query is decoded without turning "+" into a space.
  using Route = std::function<http::Response(std::string_view path, const QueryMap& query)>;

  explicit FakeServer(Route route) : route_(std::move(route)), pool_(TrySemaphore::create(kPermits)) {
    http::ServerOptions options;
    // Requests all share this one pool, so its free count shows whether any still holds a permit.
    // The lambda keeps its own shared pointer to the pool.
    options.pool_for = [pool = pool_](const http::Request&) { return pool; };
    // Port 0 lets the system pick a free port, which port() then reports.
    auto bound = http::HttpServer::bind("127.0.0.1", 0, std::move(options));
    if (!bound) throw std::runtime_error(bound.error());
    server_ = std::move(bound).value();
    server_->start([this](http::Exchange& ex) {
      const auto [path, query] = split_target(ex.request().target);
      const auto q = parse_query(query, false);
      {
        // The lock ends before route_ runs, so a slow route doesn't block the getters and a route
        // may call them itself.
        std::lock_guard lock(mu_);
        targets_.push_back(ex.request().target);
        last_query_ = std::string(query);
        last_path_ = std::string(path);
        const auto* id = query_value(q, "id");
        ++hits_[id ? *id : ""];
      }
      return route_(path, q);
    });
  }
  ~FakeServer() {
    server_->stop();
    // The handler uses this object's members, so they must outlive running requests. The wait
    // gives up after 10,000 sleeps of 1 ms, roughly ten seconds.
    for (int i = 0; i < 10'000 && pool_->available() != kPermits; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Requests whose "id" parameter was this ("" for none).
  int hits(const std::string& id) const {
    std::lock_guard lock(mu_);
    const auto it = hits_.find(id);
    return it == hits_.end() ? 0 : it->second;
  }
  // Every request target received, in order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::size_t requests() const { return targets().size(); }
  std::string last_query() const {
    std::lock_guard lock(mu_);
    return last_query_;
  }
  std::string last_path() const {
    std::lock_guard lock(mu_);
    return last_path_;
  }

 private:
  static constexpr std::size_t kPermits = 16;

  Route route_;
  std::shared_ptr<TrySemaphore> pool_;
  std::unique_ptr<http::HttpServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, int> hits_;
  std::vector<std::string> targets_;
  std::string last_query_;
  std::string last_path_;
};

}  // namespace vx::test
