/*
 * Checks how interface addresses become the list of URLs offered to other devices. The first test
 * feeds hand-made entries to build_network_addresses, so its results don't depend on the machine.
 * The second reads the real interfaces, where only general properties of the result can be
 * checked.
 */
#include "network/network_addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace vx {
namespace {

using Family = InterfaceAddress::Family;
using testing::Contains;
using testing::ElementsAreArray;
using testing::Not;
using testing::StartsWith;

// Fills the first four bytes in written order, most significant first. The eth0 name is one the
// filter keeps, so a dropped entry was dropped for its address.
InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  InterfaceAddress e;
  e.interface = "eth0";
  e.family = Family::ipv4;
  e.bytes[0] = a;
  e.bytes[1] = b;
  e.bytes[2] = c;
  e.bytes[3] = d;
  return e;
}

// Works on its own copy of the entry, changing just the interface name, so the address stays the
// same and the name decides the outcome.
InterfaceAddress named(const char* name, InterfaceAddress e) {
  e.interface = name;
  return e;
}

// Leading bytes that would pass as 192.168.1.5 if the family were ignored.
InterfaceAddress v6_looking_like_private_v4() {
  InterfaceAddress e;
  e.interface = "wlan0";
  e.family = Family::ipv6;
  const std::uint8_t bytes[16] = {192, 168, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(std::begin(bytes), std::end(bytes), e.bytes.begin());
  return e;
}

TEST(NetworkAddresses, BuildsTheListFromInterfaceEntries) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> entries;
    std::uint16_t port;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no interfaces", {}, 47837, {}},
      {"loopback and link-local only",
       {v4(127, 0, 0, 1), v4(127, 1, 2, 3), v4(169, 254, 10, 20)},
       47837,
       {}},
      {"single entry kept as is", {v4(192, 168, 1, 20)}, 8080, {"http://192.168.1.20:8080/"}},
      {"169.x outside link-local is kept",
       {v4(169, 253, 0, 1), v4(169, 255, 0, 1)},
       1,
       {"http://169.253.0.1:1/", "http://169.255.0.1:1/"}},
      {"duplicates from two interfaces become one",
       {v4(10, 0, 0, 7), v4(127, 0, 0, 1), v4(10, 0, 0, 7)},
       47837,
       {"http://10.0.0.7:47837/"}},
      {"five distinct: sorted as text, first four kept",
       {v4(192, 168, 0, 2), v4(10, 0, 0, 9), v4(172, 16, 0, 1), v4(10, 0, 0, 10), v4(8, 8, 4, 4)},
       65535,
       {"http://10.0.0.10:65535/", "http://10.0.0.9:65535/", "http://172.16.0.1:65535/",
        "http://192.168.0.2:65535/"}},
      {"IPv6 skipped", {v6_looking_like_private_v4(), v4(10, 1, 1, 1)}, 47837,
       {"http://10.1.1.1:47837/"}},
      {"only IPv6", {v6_looking_like_private_v4()}, 47837, {}},
      {"virtual interfaces skipped",
       {named("docker0", v4(172, 17, 0, 1)), named("br-3f2a", v4(172, 18, 0, 1)), named("veth12ab", v4(10, 9, 9, 9)),
        named("tun0", v4(10, 8, 0, 2)), named("wlp2s0", v4(192, 168, 1, 30))},
       47837,
       {"http://192.168.1.30:47837/"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(build_network_addresses(c.entries, c.port), ElementsAreArray(c.expected)) << c.name;
  }
}

// The real list goes through the byte-order handling: loopback must be seen as 127.0.0.1
// and therefore never offered to phones.
TEST(NetworkAddresses, SystemListHasLoopbackInNetworkOrder) {
  const auto entries = interface_addresses();
  // Stops the test here on failure, since the loop below dereferences the optional.
  ASSERT_TRUE(entries.has_value());
  bool loopback = false;
  for (const auto& e : *entries) {
    if (e.family == Family::ipv4 && e.bytes[0] == 127 && e.bytes[1] == 0 && e.bytes[2] == 0 &&
        e.bytes[3] == 1) {
      loopback = true;
    }
  }
  EXPECT_TRUE(loopback);
  const auto urls = network_addresses(47837);
  // The count depends on the machine, and an empty list passes both this check and the next.
  EXPECT_LE(urls.size(), 4u);
  EXPECT_THAT(urls, Not(Contains(StartsWith("http://127."))));
}

}  // namespace
}  // namespace vx
