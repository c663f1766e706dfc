// Requests to the registered music server carry Subsonic token authentication, so the
// password itself never leaves the host.
#pragma once

#include <string>

#include "queue_server/queue_server.h"

namespace vx {

// "u=<user>&t=<md5(password + salt)>&s=<salt>&v=1.16.1&c=vellumox&f=json", the salt being
// the wall-clock time in nanoseconds, in lower-case hex: a new one for every request.
std::string subsonic_auth_query(const NavConfig& nav);

}  // namespace vx
