/*
 * Converts parsed request heads into plain requests, writes response heads as text and sends bytes
 * over a socket under deadlines. The senders try the system call first and go to wait() only when
 * the socket would block. They share deadline_, which a sender must set before wait() measures
 * against it.
 */
#include "util/http_connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "util/http_admission.h"
#include "util/text.h"

namespace vx::http::detail {

// Copies everything, so the request does not depend on the parser's buffers. Repeated header names
// stay separate entries.
Request make_request(const HeadParser& parser) {
  const auto& head = parser.get();
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  r.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  for (const auto& field : head) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return r;
}

Request make_request(const HeadParser& parser, const tcp::socket& socket) {
  Request r = make_request(parser);
  // Passing ec avoids an exception when the peer has already gone; the remote fields then keep
  // their defaults.
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    r.remote_ip = peer.address().to_string();
    r.remote_is_loopback = is_loopback(peer.address());
  }
  return r;
}

std::unique_ptr<HeadParser> new_head_parser(std::size_t header_limit) {
  auto parser = std::make_unique<HeadParser>();
  // Clamped before the cast: 4294967296 would otherwise wrap to a limit of 0.
  parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
  // The body limit is the handler's call; it is applied when the body is read. (Not
  // boost::none: Beast 1.74 compares a declared length against it as "length > none".)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  return parser;
}

namespace {

// A line break inside a header would end its line early and make the rest read as another header.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  // A 64-bit number needs at most 20 decimal digits. to_chars writes no terminator, hence the
  // append by range.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
  out.append(digits, end);
}

}  // namespace

// Appends to out without clearing it. A malformed header throws after the status line was written,
// so out then holds a partial head.
void append_head(std::string& out, const Response& r, Framing framing, std::uint64_t length,
                 Persist persist) {
  if (r.status < 100 || r.status > 999) {
    throw std::invalid_argument("invalid status " + std::to_string(r.status));
  }
  out += "HTTP/1.1 ";
  append_number(out, r.status);
  out += ' ';
  // An unknown code such as 299 gets an empty reason, but the space before it stays, as the status
  // line requires.
  if (const auto known = bhttp::int_to_status(r.status); known != bhttp::status::unknown) {
    out += bhttp::obsolete_reason(known);
  }
  out += "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value)) {
      throw std::invalid_argument("malformed response header \"" + name + "\"");
    }
    // These two follow from persist and framing below; a copy from the handler could contradict
    // them.
    if (iequals_ascii(name, "Connection") || iequals_ascii(name, "Transfer-Encoding")) continue;
    if (iequals_ascii(name, "Content-Length")) {
      // Under kLength the handler's own value wins and the length argument is not written. Under
      // other framings it would conflict, so it is dropped.
      if (framing != Framing::kLength) continue;
      has_length = true;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (framing == Framing::kLength && !has_length) {
    out += "Content-Length: ";
    append_number(out, length);
    out += "\r\n";
  } else if (framing == Framing::kChunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (persist == Persist::kClose) out += "Connection: close\r\n";
  if (persist == Persist::kKeepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

std::string refusal(unsigned status, std::string_view json) {
  std::string wire;
  // append_head reads only the status and headers, so the response's body can stay empty while the
  // length comes from json.
  append_head(wire, Response::json(status, {}), Framing::kLength, json.size(), Persist::kClose);
  wire += json;
  return wire;
}

// Returns the complete reply, or an empty string for no answer. bad_target serves only to reach
// the category of Beast's HTTP errors.
std::string head_failure(error_code ec) {
  // Timeouts, resets and clients that went away need no answer.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return {};
  }
  if (ec == bhttp::error::header_limit) return refusal(431, R"({"error":"request header too large"})");
  return refusal(400, R"({"error":"bad request"})");
}

error_code Conn::write_all(iovec* iov, int count, std::chrono::milliseconds timeout, int flags) {
  // One deadline covers the whole write; partial progress does not extend it.
  deadline_ = Clock::now() + timeout;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return error_code(errno, boost::system::system_category());
      }
      if (const auto ec = wait(POLLOUT)) return ec;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    // Skips the buffers sent in full, then trims the next in the caller's array. With lengths 10
    // and 20 and 15 bytes sent, the second buffer moves on by 5 and keeps 15.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

bool Conn::peer_open() {
  pollfd p{fd_.get(), POLLRDHUP, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Unread data does not count as closed, and a failed poll is taken as open.
    return n <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
  }
}

bool Conn::readable_within(int ms) {
  pollfd p{fd_.get(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    // A hang-up or error counts as readable too; the next read reports it.
    return n > 0;
  }
}

Conn::FileSend Conn::send_file(int file, std::uint64_t offset, std::uint64_t count,
                               std::chrono::milliseconds timeout, StallWatch::Watch* watch) {
  bool sent_any = false;
  deadline_ = Clock::now() + timeout;
  while (count > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return FileSend::kFailed;
    off_t at = static_cast<off_t>(offset);
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
    // Brackets only the sendfile call, so time spent waiting for the client is not counted as
    // reading.
    if (watch) watch->begin_read();
    const int fault = disk_fault_at(DiskStep::read, {});
    // A nonzero fault is put into errno with a result of -1, so it takes the same path as a real
    // failure.
    const ssize_t n = fault ? (errno = fault, -1) : ::sendfile(fd_.get(), file, &at, step);
    if (watch) watch->end_read();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait(POLLOUT)) return FileSend::kFailed;
        continue;
      }
      // Reported only before the first byte, so the caller can start over another way without
      // sending anything twice.
      if (!sent_any && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return FileSend::kNotSupported;
      return FileSend::kFailed;
    }
    if (n == 0) return FileSend::kFailed;  // the file got shorter
    sent_any = true;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::uint64_t>(n);
    // Renewed after progress, so timeout limits each stall and not the whole file.
    deadline_ = Clock::now() + timeout;
  }
  return FileSend::kDone;
}

error_code Conn::wait(short events) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline_) return beast::error::timeout;
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
    pollfd p{fd_.get(), events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
    // Readiness, or an error the next read or write reports.
    if (ready > 0) return {};
    // A timeout or an interrupted poll loops back, and the check at the top decides whether time
    // is up.
    if (ready < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
  }
}

}  // namespace vx::http::detail
