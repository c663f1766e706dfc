// Digests (OpenSSL libcrypto) and random tokens (the kernel's random source).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

std::string md5_hex(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::string_view data);

// 32 lower-case hex digits from 16 bytes of the system's cryptographic random source.
// Should that fail: the first 16 bytes of SHA-256 over the wall-clock time in nanoseconds
// and a process-wide counter, both in lower-case hex.
std::string random_hex32();

}  // namespace vx
