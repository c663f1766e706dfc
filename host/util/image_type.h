// What kind of image some bytes are, told by their first bytes.
#pragma once

#include <optional>
#include <string_view>

namespace vx {

// PNG, JPEG, GIF, WebP or BMP as its media type; nothing for bytes that are none of them.
std::optional<std::string_view> image_magic_type(std::string_view bytes);

}  // namespace vx
