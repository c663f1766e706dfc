#include "util/log.h"

#include <cstdio>
#include <string>

namespace vx {

void log_line(std::string_view text, std::string_view value) {
  std::string line;
  line.reserve(12 + text.size() + value.size());
  line += "[vellumox] ";
  line += text;
  line += value;
  line += '\n';
  // A single fwrite on unbuffered stderr is one write(2) for lines of this size.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vx
