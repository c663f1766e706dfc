// What the library needs from an audio file's tags, read with TagLib.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "util/files.h"

namespace vx {

struct TagInfo {
  bool has_tag = false;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::uint32_t> track;
  std::optional<std::int32_t> year;
  // What groups a song into its album: the album artist when the tag names one, and the
  // compilation flag for albums of various artists that name none.
  std::optional<std::string> album_artist;
  bool compilation = false;
  std::optional<std::uint32_t> disc;
  bool has_picture = false;
  std::uint32_t duration = 0;  // whole seconds
  std::optional<std::int64_t> modified;  // the file's mtime in Unix seconds, as read
};

// Embedded pictures larger than this are ignored; no real cover needs more.
inline constexpr std::size_t kMaxEmbeddedPicture = 16 * 1024 * 1024;

// Why a file is no song.
enum class TagFault {
  no_audio,         // not audio, or no audio that could play
  unreadable_tags,  // its structure asks for more bytes than the file holds
};

// A file's tags, or why it is no song.
struct TagRead {
  TagRead(TagInfo read) : info(std::move(read)) {}
  TagRead(std::optional<TagInfo> read) : info(std::move(read)) {}
  TagRead(TagFault why) : fault(why) {}
  std::optional<TagInfo> info;
  TagFault fault = TagFault::no_audio;  // when info is empty
};

// The format's primary tag when present, else the first tag the file has. Nothing when
// the file cannot be read as audio.
TagRead read_tags(const std::filesystem::path& path);

// The bytes of the first embedded picture of that same tag, unless it is too large or the file
// asks for more than it holds. With folders given, only from a file that really lies inside
// one of them.
std::optional<std::string> read_first_picture(const std::filesystem::path& path, const Containment& folders = {});

}  // namespace vx
