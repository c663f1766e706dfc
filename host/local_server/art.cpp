// Album and artist pictures: an image file found by the scan, or the picture embedded in
// a song's file, extracted once and kept in a small cache.
#include <sys/stat.h>

#include "local_server/local_server.h"
#include "local_server/media_response.h"
#include "local_server/tag_reader.h"

namespace vx {

using http::Response;

namespace {

Response art_response(std::string bytes) {
  Response r;
  r.headers = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "max-age=86400"}};
  r.body = std::move(bytes);
  return r;
}

bool is_existing_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Response handle_art(LocalServer& server, const QueryMap& query) {
  const auto* id_value = query_value(query, "id");
  if (!id_value) return local_error("missing id");
  const auto id = parse_id(*id_value);
  const auto source = id ? server.art_source(*id) : std::nullopt;
  if (!source) return local_error("no art source for " + *id_value);

  const Containment folders = server.served_folders();
  if (source->image && is_existing_file(*source->image)) {
    auto r = whole_file_response(*source->image, std::string(mime_for(*source->image)), folders);
    if (!r) return local_error(r.error());
    r->headers.emplace_back("Cache-Control", "max-age=86400");
    return std::move(*r);
  }
  if (source->song) {
    if (auto cached = server.art_cache().get(*id_value)) return art_response(std::move(*cached));
    if (const auto path = server.song_path(*source->song)) {
      if (auto picture = read_first_picture(*path, folders)) {
        server.art_cache().put(*id_value, *picture);
        return art_response(std::move(*picture));
      }
    }
  }
  return local_error("no art");
}

}  // namespace vx
