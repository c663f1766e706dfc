// A real library server on a loopback port, for the suites that talk to it over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_server/local_server.h"
#include "tests/test_support.h"

namespace vx::test {

namespace fs = std::filesystem;
using json = nlohmann::json;

class LibraryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; binding comes first because LocalServer is built
    // with the real number.
    auto bound = http::HttpServer::bind("127.0.0.1", 0, library_server_options());
    ASSERT_TRUE(bound) << bound.error();
    http_ = std::move(*bound);
    server_ = std::make_shared<LocalServer>(http_->port());
    server_->stars().load(data_.path() / "stars.json");
    auto s = server_;
    http_->start([s](http::Exchange& ex) { return s->handle(ex); });
  }
  void TearDown() override {
    http_->stop();
    // Waits up to 6000 x 10 ms, one minute, for a running scan to end before the members are
    // destroyed.
    for (int i = 0; i < 6000 && server_->scan_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void scan(const fs::path& root) {
    const auto r = post("/scan", json{{"path", root.string()}}.dump());
    // A scan already running would answer "started":false and fail here. The ASSERT leaves this
    // helper, not the test that called it.
    ASSERT_EQ(r.body, R"({"ok":true,"scanning":true,"started":true})");
    for (int i = 0; i < 12000 && server_->scan_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(server_->scan_running());
  }
  HttpReply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(http_->port(), "GET", target, headers);
  }
  HttpReply post(const std::string& target, const std::string& body) {
    return http_request(http_->port(), "POST", target, {{"Content-Type", "application/json"}}, body);
  }
  json get_json(const std::string& target) {
    const auto r = get(target);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a body that is not
    // JSON then throws in parse.
    EXPECT_EQ(r.status, 200u) << target;
    return json::parse(r.body);
  }

  test::TempDir data_;
  std::unique_ptr<http::HttpServer> http_;
  std::shared_ptr<LocalServer> server_;
};


// The song, album or artist of that name in a /library answer.
inline json find_by(const json& list, const std::string& key, const std::string& value) {
  // A missing key reads as null and never equals the text; the first match wins, and a null result
  // means none.
  for (const auto& e : list) {
    if (e.value(key, json()) == value) return e;
  }
  return json();
}


}  // namespace vx::test
