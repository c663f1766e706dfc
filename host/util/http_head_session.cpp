/*
 * Carries a connection on the listener thread from waiting for a request head to a refusal written
 * here or a Worker that takes the socket over. A new head runs through read_head and on_head, then
 * hand_over or refuse; a kept-alive connection enters by welcome_back and await_next. Each pending
 * callback holds a shared_ptr to the session, so once no callback remains the session ends and
 * closes any socket it still owns.
 */
#include "util/http_head_session.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/write.hpp>

#include "util/http_connection.h"
#include "util/http_worker.h"
#include "util/log.h"

namespace vx::http::detail {

namespace {

constexpr std::size_t kDrainChunk = 4096;

}  // namespace

// Bytes already in buffer_ are parsed before the socket is read. The one expiry covers the whole
// head, however many reads it takes.
void HeadSession::read_head() {
  parser_ = new_head_parser(core_->options.header_limit);
  stream_.expires_after(core_->options.header_timeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, std::size_t) {
                             self->on_head(ec);
                           });
}

void HeadSession::await_next() {
  // A client may send its next request early; waiting on the socket could then idle out with that
  // request already in hand.
  if (buffer_.size() > 0) return read_head();
  idle_ = true;
  core_->idle_connections.fetch_add(1, std::memory_order_relaxed);
  stream_.expires_after(core_->options.keep_alive_idle);
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->leave_idle();
                            if (ec) return;  // idled out or gone: close without a word
                            self->buffer_.commit(n);
                            self->read_head();
                          });
}

// The read callback and the destructor both call this; idle_ makes the shared count fall once per
// wait, even when the callback is destroyed unrun.
void HeadSession::leave_idle() {
  if (idle_) core_->idle_connections.fetch_sub(1, std::memory_order_relaxed);
  idle_ = false;
}

void HeadSession::on_head(error_code ec) {
  if (ec) {
    if (std::string wire = head_failure(ec); !wire.empty()) refuse(std::move(wire));
    return;
  }
  Request request = make_request(*parser_, stream_.socket());
  Admission admission = admit(core_->options, *core_->permit_shares, request);
  if (!admission.permit) return refuse(std::move(admission.refusal));
  hand_over(std::move(request), std::move(*admission.permit), admission.background);
}

void HeadSession::hand_over(Request request, Permit permit, bool background) {
  error_code ec;
  stream_.expires_never();
  UniqueFd fd(stream_.socket().release(ec));
  if (ec) {
    log_line("cannot hand over HTTP connection: ", ec.message());
    return;
  }
  try {
    core_->run(std::make_unique<Worker>(core_, std::move(permit), background, std::move(request),
                                        std::move(buffer_), std::move(parser_), std::move(fd), std::move(slot_)));
  } catch (const std::system_error& e) {
    log_line("cannot start HTTP worker: ", e.what());
  }
}

void HeadSession::refuse(std::string wire) {
  // asio::buffer only points at the bytes, so the session must hold them until the write ends.
  wire_ = std::move(wire);
  stream_.expires_after(core_->options.header_timeout);
  asio::async_write(stream_, asio::buffer(wire_),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (ec) return;
                      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                      // A head that failed to parse may be followed by anything; a good
                      // one only by its body.
                      if (!self->parser_->is_done()) {
                        // Set once for all of drain's reads: with a header_timeout of 10 s,
                        // lingering ends after 2 s in total.
                        self->stream_.expires_after(
                            std::min(self->core_->options.header_timeout, kLingerTime));
                        self->drain();
                      }
                    });
}

void HeadSession::drain() {
  // Nothing is committed, so each read reuses the same space; 64 full reads of 4096 bytes reach
  // kLingerBytes.
  stream_.async_read_some(buffer_.prepare(kDrainChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (!ec && self->drained_ < kLingerBytes) self->drain();
                          });
}

void welcome_back(const std::shared_ptr<Core>& core, asio::io_context& ioc, UniqueFd fd,
                  beast::flat_buffer buffer, std::optional<ClientHold> slot) {
  if (core->idle_connections.load(std::memory_order_relaxed) >= kMaxIdleConnections) return;
  tcp::socket socket(ioc);
  error_code ec;
  // fd keeps ownership until assign succeeds, so a failure here still closes the descriptor, and
  // releasing it afterwards avoids a second close.
  socket.assign(core->protocol, fd.get(), ec);
  if (ec) return;
  fd.release();
  std::make_shared<HeadSession>(std::move(socket), core, std::move(slot), std::move(buffer))->await_next();
}

}  // namespace vx::http::detail
