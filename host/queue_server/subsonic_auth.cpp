/*
 * Builds the sign-in part of a Subsonic query; the salt travels in clear so that the server can
 * repeat the digest.
 */
#include "queue_server/subsonic_auth.h"

#include <chrono>
#include <cstdio>

#include "util/hash.h"
#include "util/url.h"

namespace vx {

std::string subsonic_auth_query(const NavConfig& nav) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char salt[32];
  std::snprintf(salt, sizeof salt, "%llx", static_cast<unsigned long long>(ns));
  // Only the user name needs percent-encoding: digest and salt are hex digits.
  return "u=" + percent_encode(nav.username) + "&t=" + md5_hex(nav.password + salt) + "&s=" + salt +
         "&v=1.16.1&c=vellumox&f=json";
}

}  // namespace vx
