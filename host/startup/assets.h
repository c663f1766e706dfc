// Files carried inside the executable: the kiosk UI bundle, the check-mode samples and the
// guest page.
#pragma once

#include <cstddef>
#include <string_view>

namespace vx {

struct Asset {
  const char* path;  // relative, "/"-separated, e.g. "assets/index-1a2b.js"
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct AssetTable {
  const Asset* items;
  std::size_t count;

  // Exact match of a relative path; nullptr when absent.
  const Asset* find(std::string_view path) const;
};

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view mime_for_asset(std::string_view path);

extern const AssetTable ui_assets;
extern const AssetTable check_media;
// "index.html" (the guest page, with its placeholders unfilled) and "logo.png".
extern const AssetTable guest_assets;

}  // namespace vx
