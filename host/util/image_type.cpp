/*
 * Compares the leading bytes with fixed signatures; short or empty input matches none.
 */
#include "util/image_type.h"

namespace vx {

std::optional<std::string_view> image_magic_type(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  return std::nullopt;
}

}  // namespace vx
