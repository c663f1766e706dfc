/*
 * Runs HTTP GETs over libcurl in two styles: a blocking call that drives an easy handle to its
 * end, and a pull-style stream that steps one easy handle through the multi interface. In both,
 * curl calls back with header lines and body pieces, and the callbacks record them in a
 * per-request struct passed as the user pointer. The blocking call ends a transfer early by
 * returning 0 from its body callback, then uses flags to tell its own stops from transport errors.
 * The stream makes a separate request for each redirect it follows, so its resolve and connect
 * hooks also run for the new target.
 */
#include "util/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace vx::http {

namespace {

// curl_global_init is not safe against concurrent easy handles being set up.
void ensure_global_init() {
  // Threads that lose the race wait here until the winner's call is done, so nobody creates a
  // handle too early.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sizes are compared first because std::equal reads b for as long as a is. The unsigned char casts
// matter: tolower is undefined for negative char values.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's buffer. CR and LF are stripped at the back because curl passes
// header lines with their line ending, so the "\r\n" that closes a head comes out empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Shared by get() and its two callbacks. It lives on get()'s stack and borrows the options, which
// is enough because curl_easy_perform runs the callbacks before it returns.
struct Transfer {
  const GetOptions& options;
  GetReply reply;
  long status = 0;           // of the response being received
  std::size_t delivered = 0;  // body bytes taken so far
  // Lets get() report the status instead of the write error that on_body provoked.
  bool refused_status = false;
  std::string callback_error;  // an exception thrown inside a callback
};

// Keeps the headers of the latest response only: a redirect or "100 Continue" starts a
// new block with its status line.
void take_header_line(std::string_view raw, Headers& headers, long& status) {
  const std::string_view line = trim(raw);
  // A prefix test: rfind with position 0 can match only at the start.
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
    status = 0;
    // "HTTP/1.1 404 Not Found" has its first space at index 8; the digits build 4, 40, 404 and the
    // next space ends the loop. "HTTP/2 200" works the same way without a reason phrase.
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      status = code;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon keeps later ones in the value: "X-Time: 10:30" gives "X-Time"
    // and "10:30". A line without a colon, such as the blank one ending the head, is dropped.
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    take_header_line(std::string_view(data, n), t->reply.headers, t->status);
  } catch (const std::exception& e) {
    // Exceptions must not unwind through curl's C frames, so the text is kept here and the short
    // return value makes curl abort.
    t->callback_error = e.what();
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The head comes before the body, so the status is known by now. An error response without a
  // body never gets here; get() checks the status again for that case.
  if (t->options.fail_on_error_status && t->status >= 400) {
    t->refused_status = true;
    return 0;  // CURLE_WRITE_ERROR; the status decides the message
  }
  std::string_view piece(data, n);
  bool over = false;
  if (t->options.max_body) {
    // Cannot wrap: delivered exceeds max_body only in the call that sets over, and that call ends
    // the transfer. With max_body 10, delivered 8 and a piece of 5, left is 2, the piece is cut to
    // 3 and delivered becomes 11.
    const std::size_t left = *t->options.max_body - t->delivered;
    if (piece.size() > left) {
      over = true;
      piece = piece.substr(0, left + 1);
    }
  }
  t->delivered += piece.size();
  try {
    if (t->options.on_chunk) {
      // The handler also sees the one byte beyond the cap. If it stops on that piece, stopped is
      // set and over_cap is not.
      if (!piece.empty() && !t->options.on_chunk(piece)) {
        t->reply.stopped = true;
        return 0;
      }
    } else {
      t->reply.body.append(piece);
    }
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  } catch (...) {
    t->callback_error = "unknown exception";
    return 0;
  }
  if (over) {
    t->reply.over_cap = true;
    return 0;
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// With no headers the result is a null list, which apply_common takes as nothing to set.
Result<SlistPtr> make_header_list(const Headers& headers) {
  SlistPtr list;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl copies the string, so line may go out of scope. On failure the existing list is
    // untouched and still freed by its owner.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return make_error("cannot build request headers");
    if (!list) list.reset(next);  // later appends keep the same head
  }
  return list;
}

// What every request shares: http and https only (also after a redirect), no proxy from
// the environment, no signals.
void apply_common(CURL* c, const std::string& url, const std::string& user_agent,
                  std::chrono::milliseconds connect_timeout, curl_slist* headers, char* error_text) {
  // curl copies the strings set here but only points at the header list and error buffer, so the
  // caller must keep those two alive during the transfer.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // curl_easy_setopt is variadic and reads numeric options as long, so the casts and L suffixes
  // are required.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (!user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
}

// The view points into the matching entry and is good only while headers exists unchanged. With
// duplicate names the first one wins.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (same_text(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace

// The result borrows from this reply, so it must not outlive it.
std::optional<std::string_view> GetReply::header(std::string_view name) const { return find_header(headers, name); }

std::string status_error(long status) { return "HTTP status " + std::to_string(status); }

// Everything happens on the calling thread. The outcome is then sorted in a fixed order: error
// status, callback exception, deliberate stop, transport error, success.
Result<GetReply> get(const std::string& url, const GetOptions& options) {
  ensure_global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("cannot create an HTTP client handle");
  CURL* c = curl.get();

  auto header_list = make_header_list(options.headers);
  if (!header_list) return make_error(header_list.error());

  Transfer t{options, {}, 0, 0, false, {}};
  // Starts empty so that the code after the transfer can tell whether curl wrote a message.
  char error_text[CURL_ERROR_SIZE] = {0};

  apply_common(c, url, options.user_agent, options.connect_timeout, header_list->get(), error_text);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  // curl does not follow redirects by default, so with zero the 3xx comes back as the reply.
  if (options.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The second half catches responses that never reached on_body, such as a 404 with an empty
  // body, where curl itself reports success.
  if (t.refused_status || (rc == CURLE_OK && options.fail_on_error_status && status >= 400)) {
    return make_error(status_error(status));
  }
  // Must come before the rc check, or curl's generic write error would hide the exception's text.
  if (!t.callback_error.empty()) return make_error("HTTP body handler failed: " + t.callback_error);
  // A stop we asked for looks like a write error to curl; the flags turn it back into a
  // successful, partial reply.
  const bool we_stopped = rc == CURLE_WRITE_ERROR && (t.reply.over_cap || t.reply.stopped);
  if (rc != CURLE_OK && !we_stopped) {
    return make_error(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc));
  }

  t.reply.status = status;
  // curl owns this text and frees it with the handle, so it is copied into the reply. It stays
  // null when the response had no Content-Type.
  const char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    t.reply.content_type = type;
  }
  // t.reply is a member, not a local variable, so without std::move it would be copied.
  return std::move(t.reply);
}

// ---- Stream: the multi interface on one easy handle, paused while its chunk is unread ----

namespace {

using Clock = std::chrono::steady_clock;
// Caps one poll and spaces the keep_going calls, so it also bounds how late a cancellation is
// noticed while waiting.
constexpr std::chrono::milliseconds kWaitSlice{250};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Other 3xx codes, such as 304, are passed on to the caller as answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ports are stored in network byte order, hence ntohs. Families other than IPv4 and IPv6 give
// nullopt, which on_open_socket turns into a refusal.
std::optional<Endpoint> endpoint_of(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(in->sin_port)};
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return std::nullopt;
    return Endpoint{text, ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

// Rewrites the address in place; only within its family, so it fits the space curl gave.
bool set_endpoint(sockaddr* a, const Endpoint& to) {
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(a);
    // inet_pton returns 0 for text of the other family, so an IPv6 answer for an IPv4 socket is
    // rejected.
    if (inet_pton(AF_INET, to.ip.c_str(), &in->sin_addr) != 1) return false;
    in->sin_port = htons(to.port);
    return true;
  }
  if (a->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(a);
    if (inet_pton(AF_INET6, to.ip.c_str(), &in6->sin6_addr) != 1) return false;
    in6->sin6_port = htons(to.port);
    return true;
  }
  return false;
}

}  // namespace

// State of one request. curl holds raw pointers to this object and to its error_text, so it lives
// behind a unique_ptr and is never moved itself.
struct Stream::Impl {
  explicit Impl(StreamOptions o) : options(std::move(o)) {}
  ~Impl() {
    // The easy handle must leave the multi handle before either is cleaned up. Both can be null
    // when start() failed early.
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();  // before the lists it points at
    multi.reset();
  }

  StreamOptions options;
  SlistPtr header_list;
  SlistPtr resolve_list;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, CurlDeleter> easy;
  char error_text[CURL_ERROR_SIZE] = {0};
  std::string hook_error;  // why a hook refused a connection

  // Set only once a complete head with a code of 200 or more has arrived.
  long status = 0;
  Headers headers;
  bool block_start = true;  // the next header line is a status line
  bool head_done = false;

  std::string chunk;        // the body piece curl handed over last
  std::size_t taken = 0;    // how much of it was read
  bool paused = false;      // curl holds the next piece until the chunk is read
  bool finished = false;
  // Meaningful only once finished is set.
  CURLcode result = CURLE_OK;
  Clock::time_point last_byte = Clock::now();
  // Kept across pump() calls, so many short reads do not ask keep_going more often than once per
  // slice.
  Clock::time_point last_asked = Clock::now();

  bool has_unread() const { return taken < chunk.size(); }

  std::string failure() const {
    // curl would only say that it could not connect. The result is checked as well because a hook
    // may refuse one address and curl may then succeed with another.
    if (result != CURLE_OK && !hook_error.empty()) return hook_error;
    return curl_easy_strerror(result);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t n = size * count;
    self->last_byte = Clock::now();
    try {
      const std::string_view line = trim(std::string_view(data, n));
      // With an interim reply, "100 Continue" clears the headers and its blank line sets
      // block_start again, but 100 is below 200, so head_done stays false. The "200 OK" line then
      // clears them once more, and its blank line completes the head.
      if (self->block_start) {
        self->block_start = false;
        self->headers.clear();
      } else if (line.empty()) {
        // A 1xx head is followed by the real one.
        self->block_start = true;
        long code = 0;
        curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
          self->status = code;
          self->head_done = true;
        }
      } else {
        long ignored = 0;
        // The status comes from curl above, so the one parsed here is discarded.
        take_header_line(line, self->headers, ignored);
      }
    } catch (...) {
      return 0;
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->has_unread()) {
      // Remembered because curl delivers nothing more until read() unpauses it explicitly.
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once unpaused
    }
    const std::size_t n = size * count;
    try {
      self->chunk.assign(data, n);
    } catch (...) {
      return 0;
    }
    self->taken = 0;
    self->last_byte = Clock::now();
    return n;
  }

  // curl calls this for each address it tries. CURL_SOCKET_BAD fails that attempt, and curl may go
  // on to the next address.
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    try {
      if (self->options.connect) {
        const auto to = endpoint_of(&address->addr);
        if (!to) {
          self->hook_error = "unsupported address family";
          return CURL_SOCKET_BAD;
        }
        auto where = self->options.connect(*to);
        if (!where) {
          self->hook_error = where.error();
          return CURL_SOCKET_BAD;
        }
        // Only the socket address changes; the Host header and the TLS name still come from the
        // URL.
        if (!set_endpoint(&address->addr, *where)) {
          self->hook_error = "bad connect address " + where->ip;
          return CURL_SOCKET_BAD;
        }
      }
    } catch (const std::exception& e) {
      self->hook_error = e.what();
      return CURL_SOCKET_BAD;
    } catch (...) {
      self->hook_error = "connect hook failed";
      return CURL_SOCKET_BAD;
    }
    // curl does the connecting. The rewrite kept the family, so the socket still fits the address.
    return ::socket(address->family, address->socktype, address->protocol);
  }

  // Runs the transfer until ready() holds or it ends.
  Result<void> pump(const std::function<bool()>& ready) {
    // Time the reader spent elsewhere is not a stall: if it comes back 60 s after the last byte,
    // idle starts at 0, not 60 s.
    const auto waiting_since = Clock::now();
    for (;;) {
      int running = 0;
      // The callbacks run inside this call, so this is where ready() can become true.
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        return make_error(curl_multi_strerror(mc));
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Tested before the timeout, so data that has just arrived counts even if late. The end of
      // the transfer is a success here, even a failed one; callers must look at result.
      if (ready() || finished) return {};
      const auto now = Clock::now();
      const auto idle = now - std::max(last_byte, waiting_since);
      if (idle >= options.stall_timeout) return make_error("read timed out");
      if (options.keep_going && now - last_asked >= kWaitSlice) {
        last_asked = now;
        if (!options.keep_going()) return make_error("cancelled");
      }
      // With a 30000 ms timeout and 29900 ms idle, the wait is 100 ms, not 250. Rounding up to at
      // least 1 ms keeps a fraction left over from becoming a busy loop.
      const auto wait = std::min<Clock::duration>(kWaitSlice, options.stall_timeout - idle);
      const auto ms = std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(ms), nullptr);
          mc != CURLM_OK) {
        return make_error(curl_multi_strerror(mc));
      }
    }
  }

  // One request on a fresh connection, up to its response head.
  static Result<std::unique_ptr<Impl>> start(const std::string& url, const StreamOptions& options) {
    auto self = std::make_unique<Impl>(options);
    if (self->options.resolve) {
      // Uses curl's own URL parser, so the hook sees the host as curl reads it.
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
      if (!parsed) return make_error("out of memory");
      if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return make_error(curl_url_strerror(rc));
      }
      char* host = nullptr;
      char* port = nullptr;
      // CURLU_DEFAULT_PORT fills in the scheme's port, 443 for https, when the URL names none. If
      // only the port lookup fails, host is already allocated and has to be freed.
      if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
          curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        curl_free(host);
        return make_error("URL has no host");
      }
      const std::string host_text = host ? host : "";
      const auto port_number = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
      curl_free(host);
      curl_free(port);
      if (host_text.empty()) return make_error("URL has no host");
      auto addresses = self->options.resolve(host_text, port_number);
      if (!addresses) return make_error(addresses.error());
      if (addresses->empty()) return make_error("no address for " + host_text);
      // A name is pinned to what the hook allowed; a literal needs no lookup.
      if (host_text.front() != '[') {
        // Builds curl's "host:port:address,address" form. IPv6 addresses get brackets to keep
        // their colons apart from the separators.
        std::string list;
        for (const auto& ip : *addresses) {
          if (!list.empty()) list += ',';
          list += ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
        }
        // "db." is pinned as both "db." and "db", so the pin holds for either spelling.
        std::vector<std::string> names{host_text};
        if (host_text.size() > 1 && host_text.back() == '.') names.push_back(host_text.substr(0, host_text.size() - 1));
        for (const auto& name : names) {
          const std::string entry = name + ":" + std::to_string(port_number) + ":" + list;
          curl_slist* next = curl_slist_append(self->resolve_list.get(), entry.c_str());
          if (!next) return make_error("out of memory");
          if (!self->resolve_list) self->resolve_list.reset(next);
        }
      }
    }

    auto header_list = make_header_list(self->options.headers);
    if (!header_list) return make_error(header_list.error());
    // curl reads the list during the whole transfer, which goes on after this function returns, so
    // Impl takes ownership.
    self->header_list = std::move(*header_list);
    self->easy.reset(curl_easy_init());
    self->multi.reset(curl_multi_init());
    if (!self->easy || !self->multi) return make_error("cannot create an HTTP client handle");
    CURL* c = self->easy.get();
    apply_common(c, url, self->options.user_agent, self->options.connect_timeout, self->header_list.get(),
                 self->error_text);
    if (self->resolve_list) curl_easy_setopt(c, CURLOPT_RESOLVE, self->resolve_list.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, self.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, self.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, self.get());
    if (curl_multi_add_handle(self->multi.get(), c) != CURLM_OK) {
      return make_error("cannot start the HTTP request");
    }

    Impl& impl = *self;
    // The captured reference stays valid because the Impl does not move when self is returned.
    if (auto r = impl.pump([&impl] { return impl.head_done; }); !r) return make_error(r.error());
    // The transfer may end without a head, for example on a refused connection. If it fails after
    // the head, the stream still opens and read() reports the error.
    if (!impl.head_done) return make_error(impl.finished ? impl.failure() : "no response");
    return self;
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
Stream::~Stream() = default;

Result<std::unique_ptr<Stream>> Stream::open(const std::string& url, StreamOptions options) {
  ensure_global_init();
  std::string at = url;
  for (int followed = 0;; ++followed) {
    auto impl = Impl::start(at, options);
    if (!impl) return make_error(impl.error());
    if (options.max_redirects > 0 && is_redirect((*impl)->status)) {
      char* next = nullptr;
      curl_easy_getinfo((*impl)->easy.get(), CURLINFO_REDIRECT_URL, &next);
      if (next && *next) {
        // With max_redirects 2, the hops at followed 0 and 1 are taken and a third redirect fails.
        if (followed >= options.max_redirects) return make_error("too many redirects");
        // next belongs to the easy handle, so it must be copied before continue destroys impl.
        at = next;
        continue;
      }
    }
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<Stream>(new Stream(std::move(*impl)));
  }
}

long Stream::status() const { return impl_->status; }
const Headers& Stream::headers() const { return impl_->headers; }
std::optional<std::string_view> Stream::header(std::string_view name) const {
  return find_header(impl_->headers, name);
}

Result<std::size_t> Stream::read(char* out, std::size_t size) {
  Impl& impl = *impl_;
  // This 0 looks the same as the end of the body, so callers looping until 0 must pass a nonzero
  // size.
  if (size == 0) return std::size_t{0};
  if (!impl.has_unread()) {
    if (impl.paused) {
      // Cleared before unpausing: curl may call on_body at once, accept the held piece and pause
      // again on the next, and clearing afterwards would lose that.
      impl.paused = false;
      curl_easy_pause(impl.easy.get(), CURLPAUSE_CONT);  // often hands the held piece over at once
    }
    if (!impl.has_unread() && !impl.finished) {
      if (auto r = impl.pump([&impl] { return impl.has_unread(); }); !r) return make_error(r.error());
    }
  }
  // Bytes already received are handed out before any error is reported. A chunk of 10 read with
  // size 4 gives 4, 4 and 2.
  if (impl.has_unread()) {
    const std::size_t n = std::min(size, impl.chunk.size() - impl.taken);
    std::memcpy(out, impl.chunk.data() + impl.taken, n);
    impl.taken += n;
    return n;
  }
  // Reached only when the transfer has finished and its data is used up, so further reads repeat
  // the same answer.
  if (impl.result == CURLE_OK) return std::size_t{0};
  return make_error(impl.failure());
}

}  // namespace vx::http
