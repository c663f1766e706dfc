#include "util/http_worker.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "util/http_head_session.h"
#include "util/log.h"
#include "util/text.h"

namespace vx::http::detail {

namespace {

constexpr char kTooLarge[] = "request body too large";

constexpr std::size_t kFileChunk = 64 * 1024;
// As many as a full permit pool keeps busy, so steady load creates no threads; more
// would only hold stacks.
constexpr std::size_t kMaxIdleThreads = 64;
constexpr std::chrono::seconds kThreadIdle{10};
constexpr int kBackgroundNice = 19;
// How long a worker keeps a kept-alive connection for its next request before handing it
// to the listener, and how many workers may wait so at once (each holds a thread, never a
// permit). A busy machine often takes a few milliseconds to bring the next request.
constexpr int kStayForNextMs = 10;
constexpr std::size_t kMaxStaying = 64;

}  // namespace

// Reused by a worker thread across requests.
struct Scratch {
  std::string head;
  std::unique_ptr<char[]> chunk;  // file data and drained bytes; allocated on first use

  char* chunk_buffer() {
    if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kFileChunk);
    return chunk.get();
  }
};

struct IdleThread {
  std::condition_variable wake;
  std::unique_ptr<Worker> next;
};

std::unique_ptr<Worker> Worker::run(Scratch& scratch) noexcept {
  try {
    return serve(scratch);
  } catch (const std::exception& e) {
    log_line("HTTP worker failed: ", e.what());
  } catch (...) {
    log_line("HTTP worker failed");
  }
  return nullptr;
}

std::chrono::milliseconds Worker::io_timeout() const {
  const auto& o = core_->options;
  return background_ && o.background_io_timeout.count() > 0 ? std::min(o.io_timeout, o.background_io_timeout)
                                                            : o.io_timeout;
}

Result<std::string> Worker::read_body(std::size_t limit) {
  if (body_read_) return make_error("request body already read");
  body_read_ = true;
  if (head_->is_done()) return std::string();
  // Beast checks a declared length against its limit only while parsing the head, which
  // was done without a limit; chunked bodies it checks as they arrive.
  if (const auto length = head_->content_length(); length && *length > limit) {
    return make_error(kTooLarge);
  }
  const auto timeout = io_timeout();
  if (const auto expect = request_.header("Expect"); expect && iequals_ascii(*expect, "100-continue")) {
    iovec iov = io("HTTP/1.1 100 Continue\r\n\r\n");
    if (const auto ec = conn_.write_all(&iov, 1, timeout)) return make_error(ec.message());
  }
  BodyParser parser(std::move(*head_));
  parser.body_limit(limit);
  conn_.deadline(Clock::now() + timeout);
  error_code ec;
  bhttp::read(conn_, buffer_, parser, ec);
  if (ec == bhttp::error::body_limit) return make_error(kTooLarge);
  if (ec) return make_error(ec.message());
  body_pending_ = false;
  return std::move(parser.get().body());
}

std::unique_ptr<Worker> Worker::serve(Scratch& scratch) {
  Response response = call_handler();
  bool keep = core_->options.keep_alive_idle.count() > 0 && wants_keep_alive_ &&
              !body_pending_ &&
              core_->idle_connections.load(std::memory_order_relaxed) < kMaxIdleConnections;

  std::string& head = scratch.head;
  head.clear();
  try {
    keep = prepare(response, head, keep);
  } catch (const std::invalid_argument& e) {
    log_line("HTTP handler failed: ", e.what());
    response = Response::json(500, kInternalError);
    head.clear();
    keep = prepare(response, head, keep);
  }

  bool complete;
  const auto timeout = io_timeout();
  if (!sends_body(response.status)) {
    iovec iov = io(head);
    complete = !conn_.write_all(&iov, 1, timeout);
  } else if (response.file) {
    complete = send_file(*response.file, head, scratch);
  } else if (response.producer) {
    complete = send_produced(response.producer, head);
  } else {
    iovec iov[] = {io(head), io(response.body)};
    complete = !conn_.write_all(iov, 2, timeout);
  }

  // The permit goes back before the connection can bring its next request, so a client
  // that waits for each answer is not refused by its own previous request.
  if (!complete) {
    conn_.close();
    return nullptr;
  }
  if (keep) {
    permit_.reset();
    return next_request(scratch);
  }
  if (body_pending_) {
    conn_.shutdown_send();
    linger(scratch);
  } else {
    permit_.reset();
    conn_.shutdown_send();
  }
  conn_.close();
  return nullptr;
}

// A client that sends its next request as soon as it has this answer is served on this
// thread: a brief wait costs far less than the trip through the listener and back.
std::unique_ptr<Worker> Worker::next_request(Scratch& scratch) {
  if (buffer_.size() == 0 && !stay_for_next()) {
    hand_back();
    return nullptr;
  }
  {
    std::lock_guard lock(core_->home_mu);
    if (!core_->home) return nullptr;  // the server stopped
  }
  // Only a head that is all here is read on this thread, which holds no permit: one that
  // is still coming goes back to the listener with what has arrived, so connections
  // trickling their next request cannot pile up threads.
  if (!take_whole_head()) {
    hand_back();
    return nullptr;
  }
  auto parser = new_head_parser(core_->options.header_limit);
  conn_.deadline(Clock::now() + core_->options.header_timeout);
  error_code ec;
  bhttp::read_header(conn_, buffer_, *parser, ec);
  if (ec) {
    // Like the listener: after a bad head anything may follow, so it is drained too.
    if (std::string wire = head_failure(ec); !wire.empty()) refuse(wire, !parser->is_done(), scratch);
    return nullptr;
  }
  Request request = make_request(*parser);
  request.remote_ip = request_.remote_ip;  // the same connection, the same peer
  request.remote_is_loopback = request_.remote_is_loopback;
  Admission admission = admit(core_->options, *core_->permit_shares, request);
  if (!admission.permit) {
    refuse(admission.refusal, !parser->is_done(), scratch);
    return nullptr;
  }
  return std::make_unique<Worker>(core_, std::move(*admission.permit), admission.background, std::move(request),
                                  std::move(buffer_), std::move(parser), conn_.release(), std::move(slot_));
}

// Reads what has arrived without waiting; whether the buffer then holds a whole head
// (or more than a head may be, which the parser refuses).
bool Worker::take_whole_head() {
  constexpr std::string_view kEnd = "\r\n\r\n";
  auto whole = [&] {
    const auto data = buffer_.cdata();
    const std::string_view have(static_cast<const char*>(data.data()), data.size());
    return have.find(kEnd) != std::string_view::npos || have.size() > core_->options.header_limit;
  };
  while (!whole()) {
    conn_.deadline(Clock::now());
    error_code ec;
    const std::size_t n = conn_.read_some(buffer_.prepare(kFirstRead), ec);
    buffer_.commit(n);
    if (ec) return ec != beast::error::timeout;  // gone or failed: let the parser say so
  }
  return true;
}

bool Worker::stay_for_next() {
  if (core_->staying.fetch_add(1, std::memory_order_relaxed) >= kMaxStaying) {
    core_->staying.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  const bool readable = conn_.readable_within(kStayForNextMs);
  core_->staying.fetch_sub(1, std::memory_order_relaxed);
  return readable;
}

// The listener's refusal, given here: the answer, then the connection ends.
void Worker::refuse(const std::string& wire, bool body_follows, Scratch& scratch) {
  iovec iov = io(wire);
  if (conn_.write_all(&iov, 1, io_timeout())) return;
  conn_.shutdown_send();
  if (body_follows) linger(scratch);
}

Response Worker::call_handler() {
  try {
    return core_->handler(*this);
  } catch (const std::exception& e) {
    log_line("HTTP handler failed: ", e.what());
  } catch (...) {
    log_line("HTTP handler failed");
  }
  return Response::json(500, kInternalError);
}

bool Worker::sends_body(unsigned status) const {
  return request_.method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

// Writes the head into `head`; returns whether the connection may stay open.
bool Worker::prepare(const Response& r, std::string& head, bool keep) {
  Framing framing = Framing::kLength;
  std::uint64_t length = r.body.size();
  if (r.status < 200 || r.status == 204 || r.status == 304) {
    framing = Framing::kNone;
  } else if (r.file) {
    if (!r.file->file) throw std::invalid_argument("file body without a file");
    length = r.file->length;
  } else if (r.producer) {
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    framing = http10_ ? Framing::kNone : Framing::kChunked;
    if (http10_ && sends_body(r.status)) keep = false;
  }
  const Persist persist = !keep ? Persist::kClose : http10_ ? Persist::kKeepAlive : Persist::kDefault;
  append_head(head, r, framing, length, persist);
  return keep;
}

// With a stall limit, the permit waits in a hand-off the watcher can empty: a read that
// never returns then cuts the connection and gives the permit back from the watcher.
bool Worker::send_file(const FileBody& body, std::string_view head, Scratch& scratch) {
  if (body.stall_limit.count() <= 0) return send_file_body(body, head, scratch, nullptr);
  struct HeldPermit {
    std::mutex mu;
    std::optional<Permit> permit;
  };
  auto held = std::make_shared<HeldPermit>();
  held->permit = std::move(permit_);
  permit_.reset();
  auto watch = StallWatch::watch(body.stall_limit, [held, sock = conn_.native(), on_error = body.on_read_error] {
    {
      std::lock_guard lock(held->mu);
      held->permit.reset();
    }
    ::shutdown(sock, SHUT_RDWR);
    if (on_error) {
      on_error(ETIMEDOUT);
    } else {
      log_line("HTTP file body read did not return in time", "");
    }
  });
  const bool sent = send_file_body(body, head, scratch, watch.get());
  const bool stalled = watch->stalled();
  watch.reset();  // from here the watcher leaves the permit and the connection alone
  std::lock_guard lock(held->mu);
  permit_ = std::move(held->permit);
  return sent && !stalled;
}

bool Worker::send_file_body(const FileBody& body, std::string_view head, Scratch& scratch,
                            StallWatch::Watch* watch) {
  const auto timeout = io_timeout();
  iovec iov[2] = {io(head), {}};
  if (body.length == 0) return !conn_.write_all(iov, 1, timeout);
  const int fd = body.file->get();
  // Kernel copy first; a file the kernel cannot splice falls back to reading it here.
  if (conn_.write_all(iov, 1, timeout, MSG_MORE)) return false;
  switch (conn_.send_file(fd, body.offset, body.length, timeout, watch)) {
    case Conn::FileSend::kDone: return true;
    case Conn::FileSend::kFailed: return false;  // mostly a listener that went away
    case Conn::FileSend::kNotSupported: break;
  }
  char* chunk = scratch.chunk_buffer();
  std::uint64_t offset = body.offset;
  std::uint64_t left = body.length;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    if (!read_file_exactly(body, chunk, want, offset, watch)) return false;
    iov[1] = {chunk, want};
    if (conn_.write_all(iov + 1, 1, timeout)) return false;
    offset += want;
    left -= want;
  }
  return true;
}

bool Worker::read_file_exactly(const FileBody& body, char* out, std::size_t size, std::uint64_t offset,
                               StallWatch::Watch* watch) {
  const int fd = body.file->get();
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) {
    log_line("HTTP file body out of range");
    return false;
  }
  while (size > 0) {
    if (watch) watch->begin_read();
    const int fault = disk_fault_at(DiskStep::read, {});
    const ssize_t n = fault ? (errno = fault, -1) : ::pread(fd, out, size, static_cast<off_t>(offset));
    if (watch) watch->end_read();
    if (watch && watch->stalled()) return false;  // given up on and already reported
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (body.on_read_error) {
        body.on_read_error(errno);
      } else {
        log_line("HTTP file body read failed: ", std::strerror(errno));
      }
      return false;
    }
    if (n == 0) {
      log_line("HTTP file body ended early");
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool Worker::send_produced(const BodyProducer& producer, std::string_view head) {
  const auto timeout = io_timeout();
  iovec head_iov = io(head);
  if (conn_.write_all(&head_iov, 1, timeout)) return false;
  const bool chunked = !http10_;
  bool good = true;
  const BodySink sink = [&](std::string_view piece) {
    if (!good) return false;
    if (piece.empty()) return good = conn_.peer_open();
    if (!chunked) {
      iovec iov = io(piece);
      good = !conn_.write_all(&iov, 1, timeout);
      return good;
    }
    char size_line[24];
    char* end = std::to_chars(size_line, size_line + 20, piece.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    iovec iov[] = {{size_line, static_cast<std::size_t>(end - size_line)}, io(piece), io("\r\n")};
    good = !conn_.write_all(iov, 3, timeout);
    return good;
  };
  try {
    producer(sink);
  } catch (const std::exception& e) {
    log_line("HTTP body producer failed: ", e.what());
    return false;
  } catch (...) {
    log_line("HTTP body producer failed");
    return false;
  }
  if (!good) return false;
  if (!chunked) return true;
  iovec last = io("0\r\n\r\n");
  return !conn_.write_all(&last, 1, timeout);
}

void Worker::hand_back() {
  UniqueFd fd = conn_.release();
  std::lock_guard lock(core_->home_mu);
  if (!core_->home) return;
  asio::post(*core_->home, [core = core_, ioc = core_->home, fd = std::move(fd), buffer = std::move(buffer_),
                            slot = std::move(slot_)]() mutable {
    welcome_back(core, *ioc, std::move(fd), std::move(buffer), std::move(slot));
  });
}

void Worker::linger(Scratch& scratch) {
  conn_.deadline(Clock::now() + std::min<std::chrono::milliseconds>(io_timeout(), kLingerTime));
  char* sink = scratch.chunk_buffer();
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    error_code ec;
    drained += conn_.read_some(asio::buffer(sink, kFileChunk), ec);
    if (ec) return;
  }
}

namespace {

// A thread serves one request at a time; when done it waits a while to be given
// another of its class instead of ending, so most requests skip creating a thread.
void worker_thread(std::shared_ptr<Core> core, std::unique_ptr<Worker> worker) {
  // Counted until libcrypto (digests, the HTTP client) has let go of this thread's state,
  // which it would otherwise free only after the thread has ended.
  struct Live {
    Core& core;
    ~Live() {
      OPENSSL_thread_stop();
      std::lock_guard lock(core.threads_mu);
      --core.live_threads;
      core.threads_gone.notify_all();
    }
  } live{*core};
  const bool background = worker->background();
  // Per thread on Linux; raising it needs no privilege, lowering it again would.
  if (background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
  auto& idle = core->idle_threads[background];
  Scratch scratch;
  IdleThread self;
  for (;;) {
    while (worker) {
      if (worker->background() != background) {
        // New threads inherit their creator's priority, so the listener starts this one.
        std::lock_guard lock(core->home_mu);
        if (core->home) {
          asio::post(*core->home, [core, w = std::move(worker)]() mutable {
            try {
              core->run(std::move(w));
            } catch (const std::system_error& e) {
              log_line("cannot start HTTP worker: ", e.what());
            }
          });
        }
        break;
      }
      worker = worker->run(scratch);
    }
    std::unique_lock lock(core->threads_mu);
    if (core->threads_closed || idle.size() >= kMaxIdleThreads) return;
    idle.push_back(&self);
    self.wake.wait_for(lock, kThreadIdle, [&] { return self.next || core->threads_closed; });
    if (!self.next) {
      std::erase(idle, &self);
      return;
    }
    worker = std::move(self.next);
  }
}

}  // namespace

void Core::run(std::unique_ptr<Worker> worker) {
  {
    std::lock_guard lock(threads_mu);
    auto& idle = idle_threads[worker->background()];
    if (!idle.empty()) {
      IdleThread* thread = idle.back();
      idle.pop_back();
      thread->next = std::move(worker);
      // Under the lock: the thread cannot leave, taking `wake` with it, before this.
      thread->wake.notify_one();
      return;
    }
  }
  // A thread that cannot start takes the worker, its connection and permit with it.
  {
    std::lock_guard lock(threads_mu);
    ++live_threads;  // counted before it runs, so stop() cannot miss it
  }
  try {
    std::thread(worker_thread, shared_from_this(), std::move(worker)).detach();
  } catch (...) {
    std::lock_guard lock(threads_mu);
    --live_threads;
    throw;
  }
}

void Core::close_threads() {
  std::lock_guard lock(threads_mu);
  threads_closed = true;
  for (auto& idle : idle_threads) {
    for (IdleThread* thread : idle) thread->wake.notify_one();
    idle.clear();
  }
}

}  // namespace vx::http::detail
