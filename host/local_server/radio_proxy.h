// The radio proxy: fetches a station's stream for the kiosk's audio element and splices
// the upstream's reconnections into one continuous body. The caller picks the URL, so
// only public internet hosts are reached, checked when the request arrives and again on
// every connection the client opens (redirects and reconnects included).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.h"
#include "util/result.h"

namespace vx {

// Names that only mean something on the local network ("localhost", "x.local", ...).
// Expects lower case; one trailing dot is ignored.
bool is_private_radio_host_name(std::string_view host);

// Loopback, private, link-local, documentation and other non-public addresses.
bool is_blocked_radio_ipv4(const std::array<std::uint8_t, 4>& address);
bool is_blocked_radio_ipv6(const std::array<std::uint8_t, 16>& address);
// Either family in numeric text form; text that is not an address is blocked.
bool is_blocked_radio_ip(std::string_view ip);

// Looks a host name up: its addresses as numeric text, or the resolver's error text.
using RadioLookup =
    std::function<Result<std::vector<std::string>>(const std::string& host, std::uint16_t port)>;
// getaddrinfo.
Result<std::vector<std::string>> system_radio_lookup(const std::string& host, std::uint16_t port);

// The addresses of host (an address literal stands for itself), all of them public, or
// why not: "dns failed for HOST: ...", "no address for HOST", "private host not allowed".
Result<std::vector<http::Endpoint>> resolve_public_addrs_with(std::string_view host, std::uint16_t port,
                                                              const RadioLookup& lookup);

// Checks the `url` parameter (nullopt: absent) before anything connects; the trimmed URL,
// or the error text to answer with.
Result<std::string> validate_radio_url_with(std::optional<std::string_view> url, const RadioLookup& lookup);

// Why a station could not be opened, from the proxy's error text: "local" (an address on
// this machine or its network, refused on purpose), "address" (not a stream address),
// "offline" (no name server or network answers: this machine is offline), or
// "unreachable" (the station did not answer, or not with a stream). Answered with status
// 403, 400, 502 and 502, so that a player sees a failure and not a JSON body to play.
struct RadioTrouble {
  std::string_view reason;
  unsigned status;
};
RadioTrouble radio_trouble(std::string_view error);

// The upstream's Content-Type if it is safe to pass on, else "audio/mpeg".
std::string sane_content_type(std::optional<std::string_view> upstream);

// The check run for every connection: "host:port" (IPv6 hosts in brackets) to its
// public addresses, or "radio proxy: " and the reason.
class RadioHostResolver {
 public:
  explicit RadioHostResolver(RadioLookup lookup) : lookup_(std::move(lookup)) {}
  Result<std::vector<http::Endpoint>> resolve(std::string_view netloc) const;

 private:
  RadioLookup lookup_;
};

// How the proxy reaches the network. Tests replace the resolver to map public-looking
// names, and the connector to send public addresses that passed every check to a fake on
// loopback.
struct RadioNet {
  RadioLookup resolver;  // unset: system_radio_lookup
  // Where a checked connection really goes; unset: where it was headed.
  std::function<http::Endpoint(const http::Endpoint&)> connector;
};

// The stitched body: the current upstream's bytes, and on its end, failure or stall a
// fresh request for the same URL, within a budget of reconnects without audio between.
class RadioStitchReader {
 public:
  static constexpr std::uint32_t kMaxReconnects = 5;
  static constexpr int kAttempts = 5;

  RadioStitchReader(std::string url, const RadioNet& net);
  RadioStitchReader(const RadioStitchReader&) = delete;
  RadioStitchReader& operator=(const RadioStitchReader&) = delete;

  // The first request: the sanitised Content-Type to answer with, or the error text.
  Result<std::string> start();
  // Fills out with the next bytes; 0 once the stitched stream has ended.
  Result<std::size_t> read(char* out, std::size_t size);
  // Polled while waiting on the network or backing off; false abandons the stream.
  void set_listener_check(std::function<bool()> present) { listener_present_ = std::move(present); }
  // Drops the current upstream connection.
  void close() { current_.reset(); }

  std::chrono::milliseconds backoff_step{250};

 private:
  bool stalled_reconnect_ok();
  bool listener_gone() const { return listener_present_ && !listener_present_(); }
  bool pause(std::chrono::milliseconds total) const;

  const std::string url_;
  http::StreamOptions client_;
  std::unique_ptr<http::Stream> current_;
  std::uint32_t consecutive_reconnects_ = 0;
  std::function<bool()> listener_present_;
};

}  // namespace vx
