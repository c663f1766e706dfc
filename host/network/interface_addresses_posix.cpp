// The operating-system side of network_addresses.h; a Windows build would replace this
// file with one using GetAdaptersAddresses.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "network/network_addresses.h"

namespace vx {

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress e;
    e.interface = it->ifa_name != nullptr ? it->ifa_name : "";
    // Copied out rather than cast through the sockaddr pointer (aliasing, alignment).
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      e.family = InterfaceAddress::Family::ipv4;
      std::memcpy(e.bytes.data(), &sin.sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      e.family = InterfaceAddress::Family::ipv6;
      std::memcpy(e.bytes.data(), &sin6.sin6_addr, 16);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vx
