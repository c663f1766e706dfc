/*
 * Decides whether a parsed request may run. The host is checked, a pool chosen, the client's share
 * taken and then the pool's permit; the first failure returns a refusal, and a share already taken
 * is given back by its destructor. The counts per address sit under a mutex, and each Hold keeps
 * their owner alive until it is released.
 */
#include "util/http_admission.h"

#include <exception>

#include "util/http_connection.h"
#include "util/log.h"

namespace vx::http::detail {

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  // An IPv4 peer on a dual-stack socket appears as a mapped IPv6 address, which the IPv6 test
  // alone would not call loopback.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::optional<ClientCounts::Hold> ClientCounts::try_take(const std::string& client, std::size_t per_client,
                                                         std::size_t total) {
  std::lock_guard lock(mu_);
  if (total && total_ >= total) return std::nullopt;
  std::size_t& mine = by_client_[client];
  // A refusal here means the count is at least 1, so the lookup above leaves no zero entry behind.
  // With a cap of 2, the third take fails.
  if (per_client && mine >= per_client) return std::nullopt;
  ++mine;
  ++total_;
  // Moving the Hold into the result empties the temporary's owner, so its destructor does not call
  // release, which would lock mu_ a second time.
  return Hold(shared_from_this(), client);
}

void ClientCounts::release(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = by_client_.find(client);
  if (it == by_client_.end()) return;
  // Dropping entries at zero keeps the map to clients that hold something now.
  if (--it->second == 0) by_client_.erase(it);
  --total_;
}

bool capped(const ServerOptions& options, bool loopback) { return !loopback || options.cap_loopback; }

Admission admit(const ServerOptions& options, ClientCounts& shares, const Request& request) {
  if (options.host_allowed) {
    const auto host = request.header("host");
    bool allowed = false;
    try {
      allowed = host && options.host_allowed(*host);
    } catch (...) {
      // A host that cannot be judged is not answered.
    }
    if (!allowed) return {std::nullopt, refusal(421, R"({"error":"misdirected request"})")};
  }
  std::shared_ptr<TrySemaphore> pool;
  try {
    pool = options.pool_for(request);
  } catch (const std::exception& e) {
    log_line("HTTP pool choice failed: ", e.what());
    return {std::nullopt, refusal(500, kInternalError)};
  } catch (...) {
    log_line("HTTP pool choice failed");
    return {std::nullopt, refusal(500, kInternalError)};
  }
  const std::string busy = refusal(503, R"({"error":"busy"})");
  std::optional<ClientHold> share;
  if (options.max_permits_per_client && capped(options, request.remote_is_loopback)) {
    share = shares.try_take(request.remote_ip, options.max_permits_per_client, 0);
    if (!share) return {std::nullopt, busy};
  }
  auto permit = pool ? pool->try_acquire() : std::nullopt;
  // Returning here destroys share, which gives the client's unit back. A null pool is answered as
  // busy too.
  if (!permit) return {std::nullopt, busy};
  bool background = false;
  try {
    background = options.background && options.background(request);
  } catch (...) {
    // A request whose class cannot be told runs at normal priority.
  }
  return {Permit{std::move(*permit), std::move(share)}, {}, background};
}

}  // namespace vx::http::detail
