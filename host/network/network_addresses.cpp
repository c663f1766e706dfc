#include "network/network_addresses.h"

#include <algorithm>

namespace vx {

namespace {

// Container bridges, virtual machine and VPN links, veth pairs: no phone on the venue's
// Wi-Fi reaches the kiosk through them.
bool is_virtual_interface(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"docker", "br-",     "veth",  "virbr", "vboxnet", "vmnet", "tun",
                                                   "tap",    "wg",      "lxcbr", "lxdbr", "podman",  "cni",   "flannel",
                                                   "cali",   "vxlan",   "kube",  "zt",    "utun"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](std::string_view p) { return name.substr(0, p.size()) == p; });
}

}  // namespace

std::vector<std::string> build_network_addresses(const std::vector<InterfaceAddress>& entries,
                                                 std::uint16_t port) {
  std::vector<std::string> urls;
  for (const auto& e : entries) {
    if (e.family != InterfaceAddress::Family::ipv4 || is_virtual_interface(e.interface)) continue;
    const auto& b = e.bytes;
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    urls.push_back("http://" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                   std::to_string(b[2]) + "." + std::to_string(b[3]) + ":" +
                   std::to_string(port) + "/");
  }
  if (urls.size() >= 2) {
    // Text order (10.0.0.10 before 10.0.0.9), so the list is the same on every run.
    std::sort(urls.begin(), urls.end());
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
