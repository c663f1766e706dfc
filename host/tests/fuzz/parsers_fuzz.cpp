// libFuzzer harness over the parsers of what the host reads back from disk or from a
// request line: the credit ledger, the star file, the update state, lyrics, and a Range
// header. The first byte chooses the parser, the rest is its text. Files the host wrote
// itself must read back as they were written. Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credits/credits_store.h"
#include "local_server/lyrics.h"
#include "local_server/media_response.h"
#include "local_server/star_store.h"
#include "updates/update_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      (void)vx::parse_ledger(text);
      break;
    }
    case 1: {
      // A star file read is written back the same way and reads back the same.
      if (const auto stars = vx::parse_star_file(text)) {
        const auto again = vx::parse_star_file(vx::serialize_star_file(*stars));
        if (!again || *again != *stars) std::abort();
      }
      break;
    }
    case 2: {
      const vx::UpdateState state = vx::parse_update_state(text);
      if (vx::parse_update_state(vx::serialize_update_state(state)) != state) std::abort();
      break;
    }
    case 3: {
      (void)vx::parse_lyrics(text);
      break;
    }
    case 4: {
      // The size comes from the input's first 8 bytes after the selector; a range that is
      // given must lie inside it.
      std::uint64_t file_size = 0;
      for (std::size_t i = 0; i < 8 && i < text.size(); ++i) file_size = file_size << 8 | static_cast<unsigned char>(text[i]);
      const std::string_view header = text.size() > 8 ? text.substr(8) : std::string_view();
      const vx::RangeAnswer answer = vx::resolve_range(header, file_size);
      if (answer.kind == vx::RangeAnswer::kPartial &&
          (answer.range.start > answer.range.end || answer.range.end >= file_size)) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
