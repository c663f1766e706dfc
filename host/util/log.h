#pragma once

#include <string_view>

namespace vx {

// One line on standard error: "[vellumox] " + text + value. Lines from different
// threads never interleave.
void log_line(std::string_view text, std::string_view value = {});

}  // namespace vx
