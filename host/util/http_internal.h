// What the HTTP server's parts share: the Asio and Beast names they use, and the limits
// more than one of them applies.
#pragma once

// Asio in Boost 1.74 uses std::exchange without including <utility>; g++ 12 no longer
// pulls it in transitively.
#include <utility>

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
// g++ 12 misreads the boost::optional inside Beast's parser as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

namespace vx::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using HeadParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;

inline constexpr char kInternalError[] = R"({"error":"internal error"})";

// After refusing a request whose body is still on its way, keep reading (and dropping)
// for a while: closing with unread input makes the kernel send a reset, and the client
// may then lose the answer it has not read yet.
inline constexpr std::size_t kLingerBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kLingerTime{2'000};

// Each idle connection costs a descriptor; past this many, finished ones are closed.
inline constexpr std::size_t kMaxIdleConnections = 512;
// Most request heads fit, so the head parser rarely needs another read.
inline constexpr std::size_t kFirstRead = 4096;

}  // namespace vx::http::detail
