#include "local_server/radio_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/library_fixture.h"
#include "util/text.h"
#include "util/url.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPublicIp = "93.184.216.34";
constexpr const char* kStation = "http://radio.example.com:8000/live";

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the end of a request head; what came, or "" when the peer gave up.
std::string read_head(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// True once the peer closes the connection within the time given.
bool sees_close(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// An internet radio station on loopback: connection number i (from 0) gets script(i, fd)
// after its request head was read; the connection closes when the script returns.
class FakeStation {
 public:
  using Script = std::function<void(int index, int fd)>;

  explicit FakeStation(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "fake station cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }

  ~FakeStation() {
    stop_ = true;
    accepter_.join();
    for (auto& t : handlers_) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = connections_++;
      handlers_.emplace_back([this, fd, index] {
        timeval five{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        std::string head = read_head(fd);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(head);
        }
        if (!head.empty()) script_(index, fd);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread accepter_;
  std::vector<std::thread> handlers_;
};

// A whole answer in the way of stream servers: HTTP/1.0, body until the connection ends.
FakeStation::Script answers(std::vector<std::string> by_connection) {
  return [by_connection = std::move(by_connection)](int index, int fd) {
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(index), by_connection.size() - 1);
    send_text(fd, by_connection[i]);
  };
}

std::string ok(std::string body, std::string type = "audio/mpeg") {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n" + body;
}
const std::string kNotFound = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Host names as the tests' DNS knows them.
Result<std::vector<std::string>> test_lookup(const std::string& host) {
  static const std::map<std::string, std::vector<std::string>> kNames = {
      {"radio.example.com", {kPublicIp}},
      {"relay.example.com", {kPublicIp}},
      {"v6.example.com", {"2a00:1450:4001:80b::200e"}},
      {"private.example.com", {"10.0.0.5"}},
      {"mixed.example.com", {kPublicIp, "10.0.0.5"}},
      {"empty.example.com", {}},
  };
  const auto it = kNames.find(host);
  if (it == kNames.end()) return make_error("Name or service not known");
  return it->second;
}

TEST(RadioAddressRules, BlockEverythingButPublicAddresses) {
  const std::vector<std::pair<const char*, bool>> blocked = {
      {"0.0.0.0", true},          {"0.255.255.255", true},    {"1.0.0.0", false},
      {"9.255.255.255", false},   {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},        {"100.63.255.255", false},  {"100.64.0.0", true},
      {"100.127.255.255", true},  {"100.128.0.0", false},     {"127.0.0.1", true},
      {"169.254.10.1", true},     {"169.255.0.1", false},     {"172.15.255.255", false},
      {"172.16.0.0", true},       {"172.31.255.255", true},   {"172.32.0.0", false},
      {"192.0.0.8", true},        {"192.0.1.1", false},       {"192.0.2.1", true},
      {"192.168.1.10", true},     {"192.169.0.1", false},     {"198.17.255.255", false},
      {"198.18.0.0", true},       {"198.19.255.255", true},   {"198.20.0.0", false},
      {"198.51.100.7", true},     {"203.0.113.9", true},      {"203.0.114.1", false},
      {"223.255.255.255", false}, {"224.0.0.1", true},        {"239.255.255.255", true},
      {"240.0.0.1", true},        {"255.255.255.255", true},  {"93.184.216.34", false},
      {"::ffff:10.0.0.1", true},  {"::ffff:93.184.216.34", false},
      {"::1", true},              {"::", true},               {"fc00::1", true},
      {"fd12:3456::1", true},     {"fe80::1", true},          {"ff02::1", true},
      {"2002::1", true},          {"2001::1", true},          {"2001:0:ffff::1", true},
      {"2001:db8::1", true},      {"2001:db9::1", false},     {"3fff::1", true},
      {"3fff:0fff::1", true},     {"3fff:1000::1", false},    {"3ffe::1", false},
      {"4000::1", true},          {"2a00:1450:4001:80b::200e", false},
      {"not an address", true},   {"radio.example.com", true},
  };
  for (const auto& [ip, expected] : blocked) EXPECT_EQ(is_blocked_radio_ip(ip), expected) << ip;

  const std::vector<std::pair<const char*, bool>> names = {
      {"localhost", true},      {"localhost.", true},     {"local", true},
      {"x.localhost", true},    {"x.local", true},        {"printer.lan", true},
      {"db.internal", true},    {"nas.home.arpa", true},  {"nas.home.arpa.", true},
      {"radio.example.com", false}, {"localhost.example.com", false}, {"notlocal", false},
      {"x.local..", false},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(is_private_radio_host_name(name), expected) << name;
}

TEST(RadioAddressRules, HostResolverParsesNetlocAndChecksEveryAddress) {
  const RadioHostResolver resolver([](const std::string& host, std::uint16_t) { return test_lookup(host); });
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"radio.example.com", "radio proxy: bad netloc port"},
      {"radio.example.com:", "radio proxy: bad netloc port"},
      {"radio.example.com:http", "radio proxy: bad netloc port"},
      {"radio.example.com:99999", "radio proxy: bad netloc port"},
      {"[2a00:1450:4001:80b::200e", "radio proxy: bad netloc"},
      {"[2a00:1450:4001:80b::200e]", "radio proxy: bad netloc port"},
      {"[2a00:1450:4001:80b::200e]x80", "radio proxy: bad netloc"},
      {":8000", "radio proxy: bad netloc host"},
      {"[]:8000", "radio proxy: bad netloc host"},
      {"radio.example.com:22", "radio proxy: bad port"},
      {"Printer.LAN:8000", "radio proxy: private host not allowed"},
      {"127.0.0.1:8000", "radio proxy: private host not allowed"},
      {"[::1]:8000", "radio proxy: private host not allowed"},
      {"private.example.com:80", "radio proxy: private host not allowed"},
      {"mixed.example.com:80", "radio proxy: private host not allowed"},
      {"nowhere.example.com:80", "radio proxy: dns failed for nowhere.example.com: Name or service not known"},
      {"empty.example.com:80", "radio proxy: no address for empty.example.com"},
  };
  for (const auto& [netloc, message] : refused) {
    const auto r = resolver.resolve(netloc);
    ASSERT_FALSE(r.ok()) << netloc;
    EXPECT_EQ(r.error(), message) << netloc;
  }
  const auto name = resolver.resolve("Radio.Example.com:8000");
  ASSERT_TRUE(name.ok()) << name.error();
  ASSERT_EQ(name->size(), 1u);
  EXPECT_EQ((*name)[0].ip, kPublicIp);
  EXPECT_EQ((*name)[0].port, 8000);
  const auto literal = resolver.resolve("[2a00:1450:4001:80b::200e]:443");
  ASSERT_TRUE(literal.ok()) << literal.error();
  EXPECT_EQ((*literal)[0].ip, "2a00:1450:4001:80b::200e");
}

TEST(RadioContentType, PassesOnlyPlainShortValues) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"audio/aacp", "audio/aacp"},
      {"  audio/ogg; codecs=opus \t", "audio/ogg; codecs=opus"},
      {"audio/x\tweird", "audio/x\tweird"},
      {std::nullopt, "audio/mpeg"},
      {"", "audio/mpeg"},
      {"   ", "audio/mpeg"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), "audio/mpeg"},
      {"audio/mpeg\r\nSet-Cookie: x=1", "audio/mpeg"},
      {"audio/\x01mpeg", "audio/mpeg"},
      {"audio/m\xC3\xA9g", "audio/mpeg"},
  };
  for (const auto& [upstream, expected] : cases) {
    EXPECT_EQ(sane_content_type(upstream), expected) << upstream.value_or("(none)");
  }
}

// The real library server, with a DNS that knows the test names and a connector that sends
// connections to the public test address to the fake station.
class RadioProxy : public test::LibraryServer {
 protected:
  void SetUp() override {
    test::LibraryServer::SetUp();
    RadioNet net;
    net.resolver = [this](const std::string& host, std::uint16_t port) {
      std::lock_guard lock(mu_);
      return lookup_ ? lookup_(host) : test_lookup(host);
    };
    net.connector = [this](const http::Endpoint& to) {
      if (to.ip != kPublicIp) return to;
      return http::Endpoint{"127.0.0.1", station_port_.load()};
    };
    server_->set_radio_net(std::move(net));
  }

  FakeStation& station(FakeStation::Script script) {
    station_ = std::make_unique<FakeStation>(std::move(script));
    station_port_ = station_->port();
    return *station_;
  }
  void set_lookup(std::function<Result<std::vector<std::string>>(const std::string&)> lookup) {
    std::lock_guard lock(mu_);
    lookup_ = std::move(lookup);
  }

  test::HttpReply listen(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return get("/radio/stream?url=" + percent_encode(url) + "&_rv=123", headers);
  }
  static std::string error_of(const test::HttpReply& r) {
    const auto j = test::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(no error: " + r.body + ")";
  }

  std::mutex mu_;
  std::function<Result<std::vector<std::string>>(const std::string&)> lookup_;
  std::atomic<std::uint16_t> station_port_{0};
  std::unique_ptr<FakeStation> station_;
};

// Refusals answer a real failure status, so a player never takes the JSON for audio, and
// say why in a word the kiosk turns into its own text.
TEST_F(RadioProxy, RefusesBadAndNonPublicUrlsBeforeConnecting) {
  auto& fake = station(answers({"HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}));
  EXPECT_EQ(error_of(get("/radio/stream")), "missing url");
  EXPECT_EQ(error_of(get("/radio/stream?url=")), "radio proxy: no url");
  struct Case {
    std::string url, message;
    unsigned status;
    std::string reason;
  };
  const Case cases[] = {
      {"  \t ", "radio proxy: no url", 400, "address"},
      {"http://bad host/", "radio proxy: bad url (", 400, "address"},
      {"radio.example.com/live", "radio proxy: bad url (", 400, "address"},
      {"ftp://radio.example.com/live", "radio proxy: unsupported scheme", 400, "address"},
      {"http://dj:secret@radio.example.com/live", "radio proxy: userinfo not allowed", 400, "address"},
      {"http://:secret@radio.example.com/live", "radio proxy: userinfo not allowed", 400, "address"},
      {"http://", "radio proxy: no host", 400, "address"},
      {"http://radio.example.com:22/", "radio proxy: bad port", 400, "address"},
      {"http://radio.example.com:0/", "radio proxy: bad port", 400, "address"},
      {"http://127.0.0.1:8000/", "radio proxy: private host not allowed", 403, "local"},
      {"http://2130706433:8000/", "radio proxy: private host not allowed", 403, "local"},
      {"http://[::1]:8000/", "radio proxy: private host not allowed", 403, "local"},
      {"http://192.168.1.10/", "radio proxy: private host not allowed", 403, "local"},
      {"http://studio.local/", "radio proxy: private host not allowed", 403, "local"},
      {"http://NAS.home.arpa./stream", "radio proxy: private host not allowed", 403, "local"},
      {"http://private.example.com/", "radio proxy: private host not allowed", 403, "local"},
      {"http://mixed.example.com/", "radio proxy: private host not allowed", 403, "local"},
      {"http://nowhere.example.com/", "radio proxy: dns failed for nowhere.example.com: Name or service not known", 502,
       "unreachable"},
      // Accepted: these reach the station, which fails them.
      {" http://radio.example.com/live ", "radio proxy: upstream 500", 502, "unreachable"},
      {"http://radio.example.com:443/live", "radio proxy: upstream 500", 502, "unreachable"},
      {"HTTP://Radio.Example.com:8000/live", "radio proxy: upstream 500", 502, "unreachable"},
  };
  int reached = 0;
  for (const auto& c : cases) {
    const auto r = listen(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    if (c.message.back() == '(') {
      EXPECT_THAT(error_of(r), StartsWith(c.message)) << c.url;
    } else {
      EXPECT_EQ(error_of(r), c.message) << c.url;
    }
    EXPECT_EQ(test::json::parse(r.body).value("reason", ""), c.reason) << c.url;
    reached += c.message == "radio proxy: upstream 500";
  }
  EXPECT_EQ(fake.connections(), reached);

  // A machine with no network: the name server does not answer.
  set_lookup([](const std::string&) -> Result<std::vector<std::string>> {
    return make_error("Temporary failure in name resolution");
  });
  const auto offline = listen(kStation);
  EXPECT_EQ(offline.status, 502u);
  EXPECT_EQ(test::json::parse(offline.body).value("reason", ""), "offline");
}

TEST_F(RadioProxy, EveryConnectionIsCheckedAgain) {
  // A public station redirecting to loopback: the redirect target is never connected to.
  auto& fake = station([this](int index, int fd) {
    if (index == 0) {
      send_text(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(station_port_.load()) +
                        "/\r\nContent-Length: 0\r\n\r\n");
    } else if (index == 1) {
      send_text(fd, "HTTP/1.1 302 Found\r\nLocation: http://relay.example.com:9000/mount\r\nContent-Length: 0\r\n\r\n");
    } else if (index == 2) {
      send_text(fd, ok("relayed"));
    } else {
      send_text(fd, kNotFound);
    }
  });
  const auto refused = listen(kStation);
  EXPECT_THAT(error_of(refused), StartsWith("radio proxy: upstream unreachable ("));
  EXPECT_THAT(error_of(refused), HasSubstr("private host not allowed"));
  EXPECT_EQ(fake.connections(), 1);

  // A redirect to another public host is followed.
  const auto relayed = listen(kStation);
  EXPECT_EQ(relayed.status, 200u);
  EXPECT_EQ(relayed.body, "relayed");
  EXPECT_THAT(fake.requests().at(2), StartsWith("GET /mount HTTP/1.1\r\n"));

  // A name that passed the check but resolves to a private address when connecting.
  const int before = fake.connections();
  auto calls = std::make_shared<int>(0);
  set_lookup([calls](const std::string& host) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{++*calls == 1 ? kPublicIp : "10.0.0.5"};
  });
  const auto rebound = listen(kStation);
  EXPECT_THAT(error_of(rebound), StartsWith("radio proxy: upstream unreachable ("));
  EXPECT_EQ(fake.connections(), before);
}

TEST_F(RadioProxy, StitchesReconnectsIntoOneStreamUntilARefusal) {
  // More drops than the reconnect budget: audio in between renews it.
  std::vector<std::string> script = {ok("part 1|", "audio/aacp")};
  std::string expected = "part 1|";
  for (int i = 2; i <= 7; ++i) {
    script.push_back(ok("part " + std::to_string(i) + "|"));
    expected += "part " + std::to_string(i) + "|";
  }
  script.push_back(kNotFound);
  script.push_back(ok("never"));
  auto& fake = station(answers(script));
  const auto r = listen(kStation, {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Type"), "audio/aacp");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(fake.connections(), 8);  // the 404 ended it: no retry

  for (const auto& head : fake.requests()) {
    EXPECT_THAT(head, StartsWith("GET /live HTTP/1.1\r\n"));
    std::set<std::string> names;
    std::string_view rest(head);
    rest.remove_prefix(rest.find("\r\n") + 2);
    for (std::size_t end; (end = rest.find("\r\n")) != 0 && end != std::string_view::npos;
         rest.remove_prefix(end + 2)) {
      names.insert(ascii_lower(rest.substr(0, rest.find(':'))));
    }
    EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "accept", "accept-encoding"})) << head;
    EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                "(KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nAccept: audio/mpeg,audio/*;q=0.9,*/*;q=0.8\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nAccept-Encoding: identity\r\n"));
  }
}

TEST_F(RadioProxy, GivesUpAfterFiveReconnectsWithoutAudio) {
  auto& fake = station(answers({ok("")}));
  const auto r = listen(kStation);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(fake.connections(), 1 + 5);
}

TEST_F(RadioProxy, ListenerLeavingClosesTheUpstream) {
  std::atomic<bool> upstream_closed{false};
  auto& fake = station([&](int, int fd) {
    send_text(fd, ok("some audio"));
    // Then nothing for a long while, as a stalled station does.
    upstream_closed = sees_close(fd, 15s);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(http_->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  send_text(fd, "GET /radio/stream?url=" + percent_encode(kStation) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got;
  char buf[1024];
  timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  while (got.find("some audio") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // Well before the upstream's 30 s read timeout would have ended it.
  for (int i = 0; i < 150 && !upstream_closed; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(upstream_closed);
  EXPECT_EQ(fake.connections(), 1);
}

}  // namespace
}  // namespace vx
