/*
 * Relays an internet radio stream to a listener while refusing to reach private or reserved
 * addresses. handle_radio_stream validates the URL, opens the upstream through a
 * RadioStitchReader, and only then builds a response whose producer pumps bytes from the reader
 * into the sink. When the upstream ends or fails, the reader reconnects and carries on in the same
 * output, within a limit of consecutive tries. Addresses are judged at validation, again when the
 * HTTP client resolves a host, and once more as a socket is about to open. Errors travel as text,
 * and radio_trouble turns that text into a status, so the wording matters.
 */
#include "local_server/radio_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "local_server/local_server.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace vx {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0";
constexpr std::string_view kAccept = "audio/mpeg,audio/*;q=0.9,*/*;q=0.8";
constexpr std::string_view kFallbackType = "audio/mpeg";
constexpr std::size_t kMaxContentType = 128;
constexpr int kMaxRedirects = 5;
constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kReadTimeout{30'000};
// The longest sleep in pause before the listener is asked about again.
constexpr std::chrono::milliseconds kListenerCheck{250};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Below 1024 just the two web ports pass, so port 22 is refused. Port 0 fails as well.
bool allowed_port(std::uint64_t port) { return port == 80 || port == 443 || (port >= 1024 && port <= 65535); }

// inet_pton accepts the full four-part decimal form. A shortened or otherwise unusual spelling is
// no literal here and goes through the lookup, whose results are then checked.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
  std::array<std::uint8_t, 4> a{};
  if (inet_pton(AF_INET, text.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string text = value;
  curl_free(value);
  return text;
}

}  // namespace

// Compares exact case, so the host must already be in lower case, as both callers ensure. One
// trailing dot is ignored. The suffixes start with a dot, so "nas.local" matches but "mylocal"
// does not.
bool is_private_radio_host_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host == "localhost" || host == "local") return true;
  for (std::string_view suffix : {".localhost", ".local", ".lan", ".internal", ".home.arpa"}) {
    if (ends_with(host, suffix)) return true;
  }
  return false;
}

bool is_blocked_radio_ipv4(const std::array<std::uint8_t, 4>& a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  // Each base must have zeros below its prefix length, or the masked comparison can never match
  // it.
  static constexpr Range kBlocked[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // carrier-grade NAT
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // IETF protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  for (const auto& r : kBlocked) {
    // The prefix lengths run from 4 to 24, which keeps the shift between 8 and 28; a length of 0
    // would shift by 32, which is undefined. For the 12-bit entry, 0xAC140101 is masked to
    // 0xAC100000 and is blocked.
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
    if ((v & mask) == r.base) return true;
  }
  return false;
}

bool is_blocked_radio_ipv6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4 address in its IPv6-mapped form is judged by its last four bytes, so loopback written
  // that way is still blocked.
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.begin())) {
    return is_blocked_radio_ipv4({a[12], a[13], a[14], a[15]});
  }
  // Keeps only addresses whose first three bits are 001. Loopback, link-local, unique local and
  // multicast all fall outside, and the lines below need to name only the exceptions within that
  // block.
  if ((a[0] & 0xE0) != 0x20) return true;                            // outside global unicast
  if (a[0] == 0x20 && a[1] == 0x02) return true;                      // 6to4
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) return true;  // Teredo
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return true;  // documentation
  // The prefix is 20 bits long, so just the upper half of the third byte counts: 0x0F there is
  // blocked, 0x10 is not.
  if (a[0] == 0x3F && a[1] == 0xFF && (a[2] & 0xF0) == 0) return true;            // documentation
  return false;
}

// Text that is neither kind of address counts as blocked, so a host name passed here by mistake is
// refused.
bool is_blocked_radio_ip(std::string_view ip) {
  const std::string text(ip);
  if (const auto v4 = parse_ipv4(text)) return is_blocked_radio_ipv4(*v4);
  if (const auto v6 = parse_ipv6(text)) return is_blocked_radio_ipv6(*v6);
  return true;
}

Result<std::vector<std::string>> system_radio_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, the system does not list each address again for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // For EAI_SYSTEM the real cause is in errno. These texts end up in radio_trouble, which looks
  // for some of them.
  if (rc != 0) return make_error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  std::vector<std::string> ips;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* where = nullptr;
    if (ai->ai_family == AF_INET) where = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) where = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (!where || !inet_ntop(ai->ai_family, where, text, sizeof text)) continue;
    // Duplicates are dropped and the system's order is kept. The result can be empty, which
    // resolve_public_addrs_with treats as a failure.
    if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.emplace_back(text);
  }
  return ips;
}

// Turns a host into endpoints that are all public, or fails. The host must come without brackets
// and in lower case for a literal or name to be read the same way everywhere.
Result<std::vector<http::Endpoint>> resolve_public_addrs_with(std::string_view host, std::uint16_t port,
                                                              const RadioLookup& lookup) {
  const std::string name(host);
  std::vector<std::string> ips;
  // A literal address needs no lookup, but it goes through the same check below.
  if (parse_ipv4(name) || parse_ipv6(name)) {
    ips.push_back(name);
  } else {
    auto found = lookup(name, port);
    if (!found) return make_error("dns failed for " + name + ": " + found.error());
    if (found->empty()) return make_error("no address for " + name);
    ips = std::move(*found);
  }
  std::vector<http::Endpoint> endpoints;
  for (auto& ip : ips) {
    // One blocked address refuses the whole host, even beside public ones, because the connection
    // could otherwise be made to the blocked one.
    if (is_blocked_radio_ip(ip)) return make_error("private host not allowed");
    endpoints.push_back({std::move(ip), port});
  }
  return endpoints;
}

// Checks the URL from the outside in: syntax, scheme, user info, host, port, then addresses. On
// success it returns the trimmed URL and not the addresses, so the client resolves the host again
// when it connects and the later checks remain necessary.
Result<std::string> validate_radio_url_with(std::optional<std::string_view> url, const RadioLookup& lookup) {
  if (!url) return make_error("missing url");
  const std::string trimmed(trim_whitespace(*url));
  if (trimmed.empty()) return make_error("radio proxy: no url");

  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return make_error("radio proxy: bad url (out of memory)");
  // The flag lets curl parse schemes it cannot fetch, so that they are refused below with this
  // proxy's own message.
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // curl refuses a URL without a host outright; the scheme is judged first all the same.
  if (rc == CURLUE_NO_HOST) {
    const std::string scheme = ascii_lower(std::string_view(trimmed).substr(0, trimmed.find(':')));
    return make_error(scheme == "http" || scheme == "https" ? "radio proxy: no host"
                                                            : "radio proxy: unsupported scheme");
  }
  if (rc != CURLUE_OK) return make_error(std::string("radio proxy: bad url (") + curl_url_strerror(rc) + ")");

  const std::string scheme = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return make_error("radio proxy: unsupported scheme");
  const auto user = url_part(parsed.get(), CURLUPART_USER);
  // An empty user name is let through, while a password part is refused even when it is empty.
  if ((user && !user->empty()) || url_part(parsed.get(), CURLUPART_PASSWORD)) {
    return make_error("radio proxy: userinfo not allowed");
  }
  std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  // curl returns an IPv6 host in brackets, but the address parser needs it bare.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return make_error("radio proxy: no host");
  // The flag fills in the scheme's own port when the URL names none, so "http" gives 80 and
  // "https" gives 443.
  const auto port = parse_u64(url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""));
  if (!port || !allowed_port(*port)) return make_error("radio proxy: bad port");
  // Has to precede the name check, which compares in lower case.
  host = ascii_lower(host);
  if (is_private_radio_host_name(host)) return make_error("radio proxy: private host not allowed");
  if (auto addrs = resolve_public_addrs_with(host, static_cast<std::uint16_t>(*port), lookup); !addrs) {
    return make_error("radio proxy: " + addrs.error());
  }
  return trimmed;
}

// The value is copied into the listener's response headers, so it is limited to 128 bytes of
// printable ASCII and tabs. A line break would otherwise let the upstream add headers of its own;
// anything unfit becomes the fallback type.
std::string sane_content_type(std::optional<std::string_view> upstream) {
  if (!upstream) return std::string(kFallbackType);
  // Invalid UTF-8 is not trimmed, but it must contain a byte above 0x7E and so ends at the
  // fallback anyway.
  const std::string_view value = is_valid_utf8(*upstream) ? trim_whitespace(*upstream) : *upstream;
  if (value.empty() || value.size() > kMaxContentType) return std::string(kFallbackType);
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::string(kFallbackType);
  }
  return std::string(value);
}

// Splits "host:port" or "[v6]:port" and applies the same port, name and address rules as the URL
// check. The port is mandatory here, with no default by scheme.
Result<std::vector<http::Endpoint>> RadioHostResolver::resolve(std::string_view netloc) const {
  const auto fail = [](std::string_view why) { return make_error("radio proxy: " + std::string(why)); };
  std::string_view host, port_text;
  if (!netloc.empty() && netloc.front() == '[') {
    const auto close = netloc.find(']');
    if (close == std::string_view::npos) return fail("bad netloc");
    host = netloc.substr(1, close - 1);
    const std::string_view rest = netloc.substr(close + 1);
    if (rest.empty()) return fail("bad netloc port");
    if (rest.front() != ':') return fail("bad netloc");
    port_text = rest.substr(1);
  } else {
    // The last colon divides, so an IPv6 host given without brackets still separates from its
    // port.
    const auto colon = netloc.rfind(':');
    if (colon == std::string_view::npos) return fail("bad netloc port");
    host = netloc.substr(0, colon);
    port_text = netloc.substr(colon + 1);
  }
  const bool digits = !port_text.empty() && std::all_of(port_text.begin(), port_text.end(),
                                                        [](char c) { return c >= '0' && c <= '9'; });
  const auto port = digits ? parse_u64(port_text) : std::nullopt;
  // The upper bound keeps the later narrowing to 16 bits from changing the number.
  if (!port || *port > 65535) return fail("bad netloc port");
  if (host.empty()) return fail("bad netloc host");
  if (!allowed_port(*port)) return fail("bad port");
  const std::string name = ascii_lower(host);
  if (is_private_radio_host_name(name)) return fail("private host not allowed");
  auto addrs = resolve_public_addrs_with(name, static_cast<std::uint16_t>(*port), lookup_);
  if (!addrs) return fail(addrs.error());
  return addrs;
}

// Sets up the client once, and every later open, first or repeated, uses these same settings and
// hooks. No connection is made until start.
RadioStitchReader::RadioStitchReader(std::string url, const RadioNet& net) : url_(std::move(url)) {
  // Identity encoding asks for the audio uncompressed, since the bytes are passed on as they
  // arrive.
  client_.headers = {{"Accept", std::string(kAccept)}, {"Accept-Encoding", "identity"}};
  client_.user_agent = std::string(kUserAgent);
  client_.connect_timeout = kConnectTimeout;
  client_.stall_timeout = kReadTimeout;
  client_.max_redirects = kMaxRedirects;
  RadioHostResolver resolver(net.resolver ? net.resolver : RadioLookup(system_radio_lookup));
  // The resolver is captured by value because the local one ends with the constructor while the
  // hook lives on in client_.
  client_.resolve = [resolver](const std::string& host, std::uint16_t port) -> Result<std::vector<std::string>> {
    auto addrs = resolver.resolve(host + ":" + std::to_string(port));
    if (!addrs) return make_error(addrs.error());
    std::vector<std::string> ips;
    for (auto& a : *addrs) ips.push_back(std::move(a.ip));
    return ips;
  };
  // Whatever the resolver said, a socket never opens to an address that is not public.
  client_.connect = [connector = net.connector](const http::Endpoint& to) -> Result<http::Endpoint> {
    if (is_blocked_radio_ip(to.ip)) return make_error("radio proxy: private host not allowed");
    return connector ? connector(to) : to;
  };
  // Captures this, so the reader must stay at one address for as long as client_ is used; the
  // handler keeps it behind a shared pointer.
  client_.keep_going = [this] { return !listener_gone(); };
}

// Makes a single attempt, unlike the reconnects. The inner error stays in the message, so a
// refusal of a private host during connection can still be recognised by radio_trouble.
Result<std::string> RadioStitchReader::start() {
  auto first = http::Stream::open(url_, client_);
  if (!first) return make_error("radio proxy: upstream unreachable (" + first.error() + ")");
  if ((*first)->status() != 200) return make_error("radio proxy: upstream " + std::to_string((*first)->status()));
  std::string type = sane_content_type((*first)->header("content-type"));
  current_ = std::move(*first);
  return type;
}

// Returns at least one byte, 0 when the stream is over, or an error. A size of 0 also gives 0,
// without touching the upstream.
Result<std::size_t> RadioStitchReader::read(char* out, std::size_t size) {
  if (size == 0) return std::size_t{0};
  if (!current_ && !stalled_reconnect_ok()) return std::size_t{0};
  for (;;) {
    auto n = current_->read(out, size);
    if (n && *n > 0) {
      // Any data received clears the count, so the limit applies to reconnects in a row without
      // data and not to the life of the stream.
      consecutive_reconnects_ = 0;
      return n;
    }
    // An orderly end is treated like a failure, since a live stream is expected to go on. The old
    // stream is released before a new one is opened.
    current_.reset();
    if (!stalled_reconnect_ok()) {
      // The read error is reported only once reconnecting has failed as well; after an orderly end
      // the result is a plain 0.
      if (!n) return make_error(n.error());
      return std::size_t{0};
    }
  }
}

// Opens a new upstream into current_, or returns false when the stream should end. The counter
// rises once per call, not per attempt.
bool RadioStitchReader::stalled_reconnect_ok() {
  if (listener_gone()) return false;
  const std::uint32_t previous = consecutive_reconnects_;
  // Stops at the maximum instead of wrapping to 0, which would lift the limit.
  if (consecutive_reconnects_ != UINT32_MAX) ++consecutive_reconnects_;
  if (consecutive_reconnects_ > kMaxReconnects) return false;
  // The first reconnect in a row goes ahead at once; the second waits one backoff step, the third
  // two, and so on.
  if (previous > 0 && !pause(previous * backoff_step)) return false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto next = http::Stream::open(url_, client_);
    if (next) {
      // Any other status is taken as the upstream's answer and ends the stream, with no further
      // attempts; only a failed open is retried.
      if ((*next)->status() != 200) return false;
      current_ = std::move(*next);
      return true;
    }
    // Waiting after the last failure would only delay the end.
    if (attempt == kAttempts || !pause(attempt * backoff_step)) return false;
  }
  return false;
}

// Sleeps in short slices so that a listener who leaves is noticed early: 700 ms is slept as about
// 250, 250 and 200. Returns false when the listener has gone, and asks at least once even for a
// zero wait.
bool RadioStitchReader::pause(std::chrono::milliseconds total) const {
  const auto until = std::chrono::steady_clock::now() + total;
  for (;;) {
    if (listener_gone()) return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kListenerCheck));
  }
}

// Sorts an error by phrases within it, so changing a message elsewhere in this code can change the
// status sent. The order of the tests matters, because a message may contain several of the
// phrases.
RadioTrouble radio_trouble(std::string_view error) {
  const auto has = [&](std::string_view what) { return error.find(what) != std::string_view::npos; };
  if (has("private host not allowed")) return {"local", 403};
  // What the resolver and the system say when nothing on the network answers at all.
  if (has("Temporary failure in name resolution") || has("Network is unreachable") ||
      has("No address associated") || has("Name server")) {
    return {"offline", 502};
  }
  if (has("upstream") || has("dns failed") || has("no address for")) return {"unreachable", 502};
  return {"address", 400};
}

namespace {

http::Response radio_error(std::string_view message) {
  const RadioTrouble trouble = radio_trouble(message);
  JsonWriter w;
  // The message can include text from the URL, the resolver or curl, so it is made valid UTF-8
  // before it enters the JSON.
  w.begin_object().member("error", to_valid_utf8(message)).member("reason", trouble.reason).end_object();
  return http::Response::json(trouble.status, w.take());
}

}  // namespace

http::Response handle_radio_stream(LibraryCall& call) {
  const RadioNet net = call.server.radio_net();
  const RadioLookup lookup = net.resolver ? net.resolver : RadioLookup(system_radio_lookup);
  const std::string* raw = query_value(call.query, "url");
  auto url = validate_radio_url_with(raw ? std::optional<std::string_view>(*raw) : std::nullopt, lookup);
  if (!url) return radio_error(url.error());
  // Shared because the producer runs after this function has returned and keeps the reader alive.
  auto reader = std::make_shared<RadioStitchReader>(std::move(*url), net);
  // Opening the upstream before the response is built lets a failure still be sent as a JSON error
  // with its own status.
  auto type = reader->start();
  if (!type) return radio_error(type.error());

  http::Response r;
  r.headers = {{"Content-Type", std::move(*type)}, {"Cache-Control", "no-store"}};
  r.producer = [reader](const http::BodySink& sink) {
    // An empty piece asks whether the listener is still connected, so a stalled upstream
    // or a backoff does not keep a departed listener's stream alive.
    reader->set_listener_check([&sink] { return sink({}); });
    char buffer[16 * 1024];
    for (;;) {
      const auto n = reader->read(buffer, sizeof buffer);
      // Ends on an error, at the end of the stream or when the sink refuses data. By then the
      // response is under way, so a read error simply stops it.
      if (!n || *n == 0 || !sink(std::string_view(buffer, *n))) break;
    }
    // The check refers to the sink, which is valid only during this call, so it is removed before
    // the producer returns.
    reader->set_listener_check({});
    reader->close();
  };
  return r;
}

}  // namespace vx
