// Admission: each outside client's count of connections and permits under the caps, and
// the permit (or the refusal) for a parsed request.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/http_internal.h"
#include "util/http_server.h"
#include "util/try_semaphore.h"

namespace vx::http::detail {

bool is_loopback(const asio::ip::address& a);

// How many connections or permits each outside client address holds, for the caps.
class ClientCounts : public std::enable_shared_from_this<ClientCounts> {
 public:
  // One unit held by one client; given back when destroyed.
  class Hold {
   public:
    Hold(std::shared_ptr<ClientCounts> owner, std::string client) : owner_(std::move(owner)), client_(std::move(client)) {}
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        give_back();
        owner_ = std::move(o.owner_);
        client_ = std::move(o.client_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { give_back(); }

   private:
    void give_back() {
      if (owner_) owner_->release(client_);
      owner_.reset();
    }
    std::shared_ptr<ClientCounts> owner_;
    std::string client_;
  };

  // A unit for the client unless it already holds per_client (or all clients together
  // hold total); zero means no cap.
  std::optional<Hold> try_take(const std::string& client, std::size_t per_client, std::size_t total);

 private:
  void release(const std::string& client);

  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> by_client_;
  std::size_t total_ = 0;
};

using ClientHold = ClientCounts::Hold;

// What an admitted request holds until its answer is out: a permit of its pool and, for an
// outside client under a cap, one of that client's share.
struct Permit {
  TryPermit pool;
  std::optional<ClientHold> share;
};

// A parsed request either gets a permit of its pool or the whole answer refusing it.
struct Admission {
  std::optional<Permit> permit;
  std::string refusal;
  bool background = false;
};

bool capped(const ServerOptions& options, bool loopback);

Admission admit(const ServerOptions& options, ClientCounts& shares, const Request& request);

}  // namespace vx::http::detail
