// Album and artist pictures: an image file found by the scan, or the picture embedded in
// a song's file, extracted once and kept in a small cache.
#include <sys/stat.h>

#include "local_server/local_server.h"
#include "local_server/media_response.h"
#include "local_server/tag_reader.h"
#include "util/image_type.h"

namespace vx {

using http::Response;

namespace {

Response art_response(const std::string& bytes, std::string_view type) {
  Response r;
  r.headers = {{"Content-Type", std::string(type)}, {"Cache-Control", "max-age=86400"}};
  r.body = bytes;
  return r;
}

bool is_existing_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Response handle_art(LibraryCall& call) {
  LocalServer& server = call.server;
  const auto* id_value = query_value(call.query, "id");
  if (!id_value) return call.error(400, "missing id");
  const auto id = parse_id(*id_value);
  const auto source = id ? server.art_source(*id) : std::nullopt;
  if (!source) return call.error(404, "no art source for " + *id_value);

  const Containment folders = server.served_folders();
  if (source->image && is_existing_file(*source->image)) {
    auto r = whole_file_response(*source->image, std::string(mime_for(*source->image)), folders);
    if (!r) return call.error(404, r.error());
    r->headers.emplace_back("Cache-Control", "max-age=86400");
    return std::move(*r);
  }
  if (source->song) {
    // Keyed by the song it comes from: an artist borrowing an album's picture shares it.
    const std::string key = id_text(*source->song);
    const auto hit = server.art_cache().get(key);
    std::shared_ptr<const std::string> picture = hit ? hit->bytes : nullptr;
    if (!picture) {
      if (const auto path = server.song_path(*source->song)) {
        if (auto bytes = read_first_picture(*path, folders)) {
          picture = std::make_shared<const std::string>(std::move(*bytes));
          server.art_cache().put(key, "", picture);
        }
      }
    }
    // Labelled by what the bytes are; bytes that are no image are no art.
    if (picture) {
      if (const auto type = image_magic_type(*picture)) return art_response(*picture, *type);
    }
  }
  return call.error(404, "no art");
}

}  // namespace vx
