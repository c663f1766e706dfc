// libFuzzer harness over the tag reader: the first byte chooses the file name's extension
// (every one the scan reads), the rest is the file. Both entry points read it, as a scan and
// then the cover route would. Built and run by scripts/fuzz.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "local_server/tag_reader.h"

namespace {

constexpr const char* kExts[] = {"mp3", "flac", "m4a", "aac", "ogg", "oga", "opus", "wav", "aiff", "aif", "wma", "m4b"};

// One private folder per process, so parallel workers never share a file.
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/vx-fuzz-tags.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

bool write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;  // not kept in the corpus
  const char* ext = kExts[data[0] % std::size(kExts)];
  const std::filesystem::path file = folder() / (std::string("x.") + ext);
  if (!write_file(file, data + 1, size - 1)) std::abort();
  const vx::TagRead read = vx::read_tags(file);
  const bool picture = vx::read_first_picture(file).has_value();
  // The scan promises a cover that the art route then reads: both readers must agree.
  if (read.info && read.info->has_picture != picture) std::abort();
  return 0;
}
