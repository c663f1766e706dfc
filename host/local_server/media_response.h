// Serving files from the library: content types and byte ranges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/files.h"
#include "util/http_server.h"
#include "util/result.h"

namespace vx {

// Content type by the ASCII-lower-cased extension; "application/octet-stream" otherwise.
std::string_view mime_for(const std::filesystem::path& path);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// What a Range header asks of a file of `size` bytes.
struct RangeAnswer {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  ByteRange range;
};
RangeAnswer resolve_range(std::optional<std::string_view> header, std::uint64_t size);

// A file opened for serving: checked against its folders when it was opened.
struct OpenedFile {
  std::shared_ptr<UniqueFd> fd;  // shared: sendfile and pread take their own offsets
  std::uint64_t size = 0;
};
// Fails with the reason when the file cannot be opened, is not a regular file, or (with
// folders given) does not really lie inside one of them ("outside the music folder").
Result<OpenedFile> open_served_file(const std::filesystem::path& path, const Containment& folders);

// The whole file (200) or the requested range (206, or 416) of a file already open; `path`
// gives the content type.
http::Response file_response(const OpenedFile& file, const std::filesystem::path& path,
                             std::optional<std::string_view> range_header);

// The whole file (200) or the requested range (206, or 416), streamed from disk.
// Fails with "open: <reason>" when the file cannot be opened, is not a regular file, or
// (with folders given) does not really lie inside one of them.
Result<http::Response> file_response(const std::filesystem::path& path,
                                     std::optional<std::string_view> range_header,
                                     const Containment& folders = {});

// A plain 200 answer of a whole file with the given type; fails with the system's
// reason when the file cannot be opened.
Result<http::Response> whole_file_response(const std::filesystem::path& path, std::string content_type,
                                           const Containment& folders = {});

}  // namespace vx
