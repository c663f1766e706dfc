/*
 * Lists the machine's interface addresses and turns the usable IPv4 ones into http URLs for the
 * given port. An empty result means either that nothing qualified or that the system could not
 * list its interfaces.
 */
#include "network_addresses.h"

#include <algorithm>

namespace vx {

std::vector<std::string> build_network_addresses(const std::vector<InterfaceAddress>& entries,
                                                 std::uint16_t port) {
  std::vector<std::string> urls;
  for (const auto& e : entries) {
    if (e.family != InterfaceAddress::Family::ipv4) continue;
    const auto& b = e.bytes;
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    urls.push_back("http://" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                   std::to_string(b[2]) + "." + std::to_string(b[3]) + ":" +
                   std::to_string(port) + "/");
  }
  if (urls.size() >= 2) {
    // Text order (10.0.0.10 before 10.0.0.9), so the list is the same on every run.
    std::sort(urls.begin(), urls.end());
    // unique drops only neighbouring repeats, so it needs the sort; cutting afterwards keeps
    // repeats from using up the four places.
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    if (urls.size() > 4) urls.resize(4);
  }
  return urls;
}

std::vector<std::string> network_addresses(std::uint16_t port) {
  const auto entries = interface_addresses();
  if (!entries) return {};
  return build_network_addresses(*entries, port);
}

}  // namespace vx
