// The wire side of a request: the worker's blocking view of its socket, requests made from
// parsed heads, and the heads and refusals the server writes itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/files.h"
#include "util/http_internal.h"
#include "util/http_server.h"
#include "util/stall_watch.h"

namespace vx::http::detail {

Request make_request(const HeadParser& parser);
Request make_request(const HeadParser& parser, const tcp::socket& socket);

std::unique_ptr<HeadParser> new_head_parser(std::size_t header_limit);

// How the body's end is marked on the wire.
enum class Framing { kLength, kChunked, kNone };
// What the Connection header says: close, keep-alive (for HTTP/1.0), or nothing (1.1).
enum class Persist { kClose, kKeepAlive, kDefault };

// Appends status line and headers. Framing and Connection belong to the server: the
// handler's Connection and Transfer-Encoding are dropped, and its Content-Length is kept
// only for length framing. Throws std::invalid_argument for what cannot go on the wire:
// a status outside 100..999 or a header that would split the response.
void append_head(std::string& out, const Response& r, Framing framing, std::uint64_t length,
                 Persist persist);

// A whole answer from the listener, which then closes the connection.
std::string refusal(unsigned status, std::string_view json);

// The answer to a head that failed to parse; empty when the client just went away.
std::string head_failure(error_code ec);

inline iovec io(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// The worker's side of a connection: a non-blocking socket used synchronously, each
// operation waiting in poll() up to a deadline, so a worker needs no io_context.
class Conn {
 public:
  // The descriptor comes from Asio after it has read the request head asynchronously,
  // which left it non-blocking; setting that again costs a syscall per request.
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd release() { return std::move(fd_); }
  void close() { fd_ = UniqueFd(); }
  int native() const { return fd_.get(); }
  void shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }
  void deadline(Clock::time_point at) { deadline_ = at; }

  // Beast's synchronous reads use these, bounded by deadline().
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    iovec iov[16];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      const asio::mutable_buffer b(*it);
      if (b.size() > 0) iov[count++] = {b.data(), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    for (;;) {
      const ssize_t n = ::readv(fd_.get(), iov, count);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if ((ec = wait(POLLIN))) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const auto n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends all of iov (which it consumes) within timeout. MSG_MORE in flags holds a short
  // head back to share a packet with what follows.
  error_code write_all(iovec* iov, int count, std::chrono::milliseconds timeout, int flags = 0);

  // False once the peer has closed or reset the connection; never waits. Unread request
  // bytes do not count as a close.
  bool peer_open();

  // Whether bytes (or the end of the connection) arrive within ms.
  bool readable_within(int ms);

  // Sends count bytes of a file from offset straight from the page cache. Each step must
  // make progress within timeout. kNotSupported: nothing was sent, copy instead.
  enum class FileSend { kDone, kFailed, kNotSupported };
  // Each sendfile call reads the drive, and is marked so on watch when there is one.
  FileSend send_file(int file, std::uint64_t offset, std::uint64_t count, std::chrono::milliseconds timeout,
                     StallWatch::Watch* watch);

 private:
  error_code wait(short events);

  UniqueFd fd_;
  Clock::time_point deadline_{};
};

}  // namespace vx::http::detail
