/*
 * Turns bytes into lower-case hex, computes MD5 and SHA-256 through OpenSSL, and makes random
 * tokens. One template does the hashing for both digests, and as_text lets a byte array pass to
 * hex_lower without a copy. A token falls back to hashing when the kernel does not deliver all the
 * bytes asked for.
 */
#include "util/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <sys/random.h>

namespace vx {

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a plain char may be negative, and c >> 4 would then index before
  // the table. The byte 0x3f gives 3, then f.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  // N must match the output size of md, since OpenSSL writes the whole digest without knowing how
  // much out can hold.
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

std::string_view as_text(const auto& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string md5_hex(std::string_view data) { return hex_lower(as_text(digest<16>(EVP_md5(), data))); }

std::array<std::uint8_t, 32> sha256(std::string_view data) { return digest<32>(EVP_sha256(), data); }

std::string random_hex32() {
  std::array<std::uint8_t, 16> bytes{};
  // The kernel's source: no per-thread generator state, which short-lived worker threads
  // would otherwise each set up.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // Calls that read the same clock value still hash different text.
    static std::atomic<std::uint64_t> counter{0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Two 64-bit values take at most 16 hex digits each, so 32 characters and the null byte fit.
    char seed[64];
    const int n = std::snprintf(seed, sizeof seed, "%llx%llx", static_cast<unsigned long long>(ns),
                                static_cast<unsigned long long>(counter.fetch_add(1)));
    const auto d = sha256(std::string_view(seed, static_cast<std::size_t>(n)));
    std::copy_n(d.begin(), bytes.size(), bytes.begin());
  }
  return hex_lower(as_text(bytes));
}

}  // namespace vx
