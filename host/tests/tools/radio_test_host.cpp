// A library server on loopback whose radio proxy reaches fake stations, for browser
// suites that play a station through the real /radio/stream route. The product refuses
// every local destination; this tool leaves that check alone and instead gives each test
// station name a public-looking address, then sends connections to that address to the
// fake station on loopback.
//
// Usage: vx_radio_test_host --map NAME=PORT [--map NAME=PORT ...]
//   The n-th NAME (from 0) resolves to 93.184.216.(34+n); connections to it go to
//   127.0.0.1:PORT. Other names do not resolve and other addresses are never connected
//   to, so nothing leaves the machine.
// Prints "radio test host on http://127.0.0.1:N" once listening, then runs until SIGINT,
// SIGTERM or the end of standard input (a parent that dies takes this process with it).
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "local_server/local_server.h"
#include "util/http_server.h"
#include "util/text.h"
#include "util/try_semaphore.h"
#include "util/url.h"

namespace {

constexpr int kMaxStations = 200;

struct Station {
  std::string ip;
  std::uint16_t port = 0;
};

int usage(const std::string& why) {
  std::cerr << "vx_radio_test_host: " << why << "\nusage: vx_radio_test_host --map NAME=PORT [--map NAME=PORT ...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, Station> by_name;  // lower-case name
  std::map<std::string, std::uint16_t> port_of_ip;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string spec;
    if (arg == "--map" && i + 1 < argc) {
      spec = argv[++i];
    } else if (arg.rfind("--map=", 0) == 0) {
      spec = arg.substr(6);
    } else {
      return usage("unexpected argument " + arg);
    }
    const auto eq = spec.rfind('=');
    const auto port = eq == std::string::npos ? std::nullopt : vx::parse_u64(spec.substr(eq + 1));
    if (eq == 0 || !port || *port == 0 || *port > 65535) return usage("bad mapping " + spec);
    const std::string name = vx::ascii_lower(spec.substr(0, eq));
    if (by_name.count(name)) return usage("name mapped twice: " + name);
    if (by_name.size() >= kMaxStations) return usage("too many mappings");
    const std::string ip = "93.184.216." + std::to_string(34 + by_name.size());
    by_name[name] = Station{ip, static_cast<std::uint16_t>(*port)};
    port_of_ip[ip] = static_cast<std::uint16_t>(*port);
  }
  if (by_name.empty()) return usage("no --map given");

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vx::http::ServerOptions options;
  auto permits = vx::TrySemaphore::create(64);
  options.pool_for = [permits](const vx::http::Request&) { return permits; };
  auto bound = vx::http::HttpServer::bind("127.0.0.1", 0, options);
  if (!bound) {
    std::cerr << "vx_radio_test_host: cannot listen: " << bound.error() << "\n";
    return 1;
  }
  std::unique_ptr<vx::http::HttpServer> http = std::move(*bound);
  auto server = std::make_shared<vx::LocalServer>(http->port());

  vx::RadioNet net;
  net.resolver = [by_name](const std::string& host, std::uint16_t) -> vx::Result<std::vector<std::string>> {
    const auto it = by_name.find(vx::ascii_lower(host));
    if (it == by_name.end()) return vx::make_error("Name or service not known");
    return std::vector<std::string>{it->second.ip};
  };
  // Runs only for addresses the proxy has already judged public. A throw refuses the
  // connection with its message.
  net.connector = [port_of_ip](const vx::http::Endpoint& to) -> vx::http::Endpoint {
    const auto it = port_of_ip.find(to.ip);
    if (it == port_of_ip.end()) throw std::runtime_error("radio test host: no station at " + to.ip);
    return vx::http::Endpoint{"127.0.0.1", it->second};
  };
  server->set_radio_net(std::move(net));
  http->start([server](vx::http::Exchange& ex) { return server->handle(ex); });

  std::cout << "radio test host on http://127.0.0.1:" << http->port() << std::endl;

  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  http->stop();
  return 0;
}
