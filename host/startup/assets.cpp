/*
 * Finds embedded files by path and derives a content type from a path's extension. Both are linear
 * scans ending at the first match, and neither hands the caller anything to free.
 */
#include "startup/assets.h"

#include <string>

#include "util/text.h"

namespace vx {

const Asset* AssetTable::find(std::string_view path) const {
  for (std::size_t i = 0; i < count; ++i) {
    // string_view compares the characters, case included, and the result points into the table
    // itself.
    if (path == items[i].path) return &items[i];
  }
  return nullptr;
}

std::string_view mime_for_asset(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
  // "a/b.min.JS" goes on to give "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = ascii_lower(path.substr(dot + 1));
  struct Entry {
    const char* ext;
    const char* type;
  };
  // The types are string literals, so the returned view stays valid after the call.
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},  {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},          {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"webp", "image/webp"},
      {"gif", "image/gif"},                  {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},               {"woff", "font/woff"},
      {"ttf", "font/ttf"},                   {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},                 {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},                  {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
  };
  for (const auto& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace vx
