// The local library server: the music folder, served on loopback.
#pragma once

#include <cstdint>

namespace vx {

class LocalServer {
 public:
  explicit LocalServer(std::uint16_t port) : port_(port) {}
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

}  // namespace vx
