/*
 * Opens files for serving and builds the HTTP answers that carry them. A path goes through
 * open_served_file, which checks the opened descriptor and records its size; resolve_range then
 * measures the Range header against that size, and the response gets a descriptor, an offset and a
 * length rather than the bytes. Callers that already hold an open file can enter at the second
 * step. The descriptor is shared, so it stays open as long as a response or another holder needs
 * it.
 */
#include "local_server/media_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.h"
#include "util/url.h"

namespace vx {

namespace fs = std::filesystem;

// Goes by the text after the last dot of the file name. A name whose only dot comes first, such as
// ".mp3", has no extension here. The returned view points at a string literal and so outlives the
// call.
std::string_view mime_for(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string_view raw = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(raw)) return "application/octet-stream";
  const std::string ext = ascii_lower(raw);
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},         {"m4b", "audio/mp4"},
      {"aac", "audio/mp4"},         {"flac", "audio/flac"},       {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},         {"opus", "audio/ogg"},        {"wav", "audio/wav"},
      {"aif", "audio/aiff"},        {"aiff", "audio/aiff"},       {"wma", "audio/x-ms-wma"},
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},         {"webm", "video/webm"},
      {"mkv", "video/x-matroska"},  {"mov", "video/quicktime"},   {"avi", "video/x-msvideo"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"png", "image/png"},
  };
  for (const auto& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return "application/octet-stream";
}

// A header that is absent or not understood asks for the whole file, not for an error.
// kUnsatisfiable is kept for a well-formed range that no byte of the file can meet.
RangeAnswer resolve_range(std::optional<std::string_view> header, std::uint64_t size) {
  constexpr std::string_view kBytes = "bytes=";
  if (!header || header->substr(0, kBytes.size()) != kBytes) return {};
  const std::string_view spec = header->substr(kBytes.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view start_text = spec.substr(0, dash);
  const std::string_view end_text = spec.substr(dash + 1);
  if (!start_text.empty()) {
    const auto start = parse_u64(start_text);
    if (!start) return {};
    // Also catches an empty file, where even start 0 is too far, so size - 1 below cannot wrap.
    if (*start >= size) return {RangeAnswer::kUnsatisfiable, {}};
    std::uint64_t end = size - 1;
    if (!end_text.empty()) {
      const auto asked = parse_u64(end_text);
      if (!asked) return {};
      // An end past the file is cut to its last byte: "900-5000" of 1000 bytes gives 900 to 999. A
      // reversed range such as "500-200" falls back to the whole file.
      end = std::min(*asked, size - 1);
      if (end < *start) return {};
    }
    return {RangeAnswer::kPartial, {*start, end}};
  }
  // No start means the last n bytes: "-200" of 1000 bytes gives 800 to 999, and an n above the
  // size starts at 0.
  const auto n = parse_u64(end_text);
  if (!n || *n == 0) return {};
  // Must come before the size - 1 below, which would wrap for an empty file.
  if (size == 0) return {RangeAnswer::kUnsatisfiable, {}};
  return {RangeAnswer::kPartial, {*n > size ? 0 : size - *n, size - 1}};
}

Result<OpenedFile> open_served_file(const fs::path& path, const Containment& folders) {
  // Without waiting: a FIFO swapped in for a song must not hold the worker.
  auto fd = std::make_shared<UniqueFd>(open_read_only(path, folders));
  // open_read_only reports a file outside the folders as EXDEV, which gets its own wording here in
  // place of the system's text.
  if (!*fd) return make_error(errno == EXDEV ? "outside the music folder" : std::strerror(errno));
  struct stat st {};
  // Asks the descriptor and not the path, so type and size belong to the very file that was opened
  // even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return make_error(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return make_error(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

http::Response file_response(const OpenedFile& file, const fs::path& path, std::optional<std::string_view> range_header) {
  const std::uint64_t size = file.size;
  const RangeAnswer range = resolve_range(range_header, size);
  http::Response r;
  // Returns without a body or content type; the Content-Range tells the client the real size so it
  // can ask again.
  if (range.kind == RangeAnswer::kUnsatisfiable) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Type", std::string(mime_for(path)));
  if (range.kind == RangeAnswer::kPartial) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.range.start) + "-" +
                                                std::to_string(range.range.end) + "/" + std::to_string(size));
    // The range end is inclusive, hence the + 1: 0 to 499 is 500 bytes. The descriptor is copied,
    // which leaves the caller's OpenedFile usable for another response.
    r.file = http::FileBody{file.fd, range.range.start, range.range.end - range.range.start + 1, {}};
  } else {
    r.file = http::FileBody{file.fd, 0, size, {}};
  }
  return r;
}

Result<http::Response> file_response(const fs::path& path, std::optional<std::string_view> range_header,
                                     const Containment& folders) {
  auto file = open_served_file(path, folders);
  if (!file) return make_error("open: " + file.error());
  return file_response(*file, path, range_header);
}

// Takes no Range header and does not announce support for ranges. Its errors carry the bare
// reason, without the "open: " that file_response puts in front.
Result<http::Response> whole_file_response(const fs::path& path, std::string content_type,
                                           const Containment& folders) {
  auto file = open_served_file(path, folders);
  if (!file) return make_error(file.error());
  http::Response r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.file = http::FileBody{std::move(file->fd), 0, file->size, {}};
  return r;
}

}  // namespace vx
