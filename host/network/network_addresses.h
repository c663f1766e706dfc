// The addresses a phone on the venue's network can use to reach the guest queue server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx {

// One unicast address of a network interface, as the operating system lists it.
struct InterfaceAddress {
  enum class Family { ipv4, ipv6 };

  std::string interface;
  Family family = Family::ipv4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
};

// Walks the entries in order keeping IPv4 outside 127.0.0.0/8 and 169.254.0.0/16, of
// interfaces that are not virtual (container bridges, veth, tunnels, VM links), each as
// "http://A.B.C.D:PORT/". Two or more are sorted as text, deduplicated and cut to four.
std::vector<std::string> build_network_addresses(const std::vector<InterfaceAddress>& entries,
                                                 std::uint16_t port);

// Every interface's IPv4 and IPv6 addresses in the system's order; nullopt when the
// system cannot list them. The only operating-system call here.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

// The guest-server URLs for this machine; empty when the interfaces cannot be listed.
std::vector<std::string> network_addresses(std::uint16_t port);

}  // namespace vx
