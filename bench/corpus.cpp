// Writes the scan benchmark's library: copies of a few short base files, each retagged
// with TagLib, so thousands of files cost no encoder runs.
// Usage: vx_bench_corpus BASE_DIR OUT_DIR [ALBUMS] [TRACKS]
// BASE_DIR holds base.mp3, base.flac, base.m4a, base.ogg and cover.jpg.
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/vorbisfile.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// Generates a tree of artist and album folders by copying a base file for each track and rewriting
// its tags in place. Names, formats and covers are all computed from the album and track numbers,
// so the same arguments give the same library. main chooses these values and retag writes them
// through the TagLib class for the format, with set_common filling the fields the formats share.
// The run ends at the first file that cannot be retagged.
const char* const kFormats[] = {"mp3", "flac", "m4a", "ogg"};
// Some names carry accents and non-Latin script, as real libraries do.
const char* const kWords[] = {"Night", "River", "Gold", "Électrique", "Summer", "Ghost", "Blue",
                              "Café", "Heart", "Stone", "Motörway", "Echo", "東京", "Fire",
                              "Glass", "Señora", "Wild", "Paper", "Neon", "Ωmega"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, not an
// error.
TagLib::ByteVector file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size()));
}

// TagLib reads a std::string as Latin-1 unless told otherwise, which would garble the accented and
// Japanese words.
TagLib::String utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// Returns a new object on each call because addPicture takes ownership of it; one picture must not
// be given to two files. Used for FLAC and for Ogg Vorbis, which share this picture type.
TagLib::FLAC::Picture* flac_picture(const TagLib::ByteVector& jpeg) {
  auto* pic = new TagLib::FLAC::Picture;
  pic->setType(TagLib::FLAC::Picture::FrontCover);
  pic->setMimeType("image/jpeg");
  pic->setData(jpeg);
  return pic;
}

void set_common(TagLib::Tag* tag, const std::string& title, const std::string& artist,
                const std::string& album, unsigned track) {
  tag->setTitle(utf8(title));
  tag->setArtist(utf8(artist));
  tag->setAlbum(utf8(album));
  tag->setTrack(track);
  // The year follows the track, not the album: track 1 gets 1973 and track 10 gets 2000.
  tag->setYear(1970 + track * 3);
  tag->setGenre("Rock");
}

// Changes the file in place and returns whether the save worked. A null jpeg means no embedded
// cover. An ext that is not mp3, flac or m4a is handled as Ogg Vorbis.
bool retag(const fs::path& file, const std::string& ext, const std::string& title, const std::string& artist,
           const std::string& album, unsigned track, const TagLib::ByteVector* jpeg) {
  if (ext == "mp3") {
    TagLib::MPEG::File f(file.c_str());
    // true creates the tag if the base file has none, so the pointer can be used directly; the
    // FLAC branch does the same.
    auto* tag = f.ID3v2Tag(true);
    set_common(tag, title, artist, album, track);
    if (jpeg) {
      auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
      frame->setMimeType("image/jpeg");
      frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
      frame->setPicture(*jpeg);
      // The tag now owns the frame and deletes it, so it must not be freed here.
      tag->addFrame(frame);
    }
    // Writes ID3v2 and strips other tag types, so no old values from the base file remain beside
    // the new ones.
    return f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers);
  }
  if (ext == "flac") {
    TagLib::FLAC::File f(file.c_str());
    set_common(f.xiphComment(true), title, artist, album, track);
    if (jpeg) f.addPicture(flac_picture(*jpeg));
    return f.save();
  }
  if (ext == "m4a") {
    TagLib::MP4::File f(file.c_str());
    set_common(f.tag(), title, artist, album, track);
    if (jpeg) {
      TagLib::MP4::CoverArtList covers;
      covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, *jpeg));
      // MP4 keeps cover art as a list under this item name, hence the list for a single image.
      f.tag()->setItem("covr", covers);
    }
    return f.save();
  }
  TagLib::Ogg::Vorbis::File f(file.c_str());
  set_common(f.tag(), title, artist, album, track);
  if (jpeg) f.tag()->addPicture(flac_picture(*jpeg));
  return f.save();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vx_bench_corpus BASE_DIR OUT_DIR [ALBUMS] [TRACKS]\n");
    return 2;
  }
  const fs::path base = argv[1];
  const fs::path out = argv[2];
  // The defaults give 200 * 10 = 2,000 files. stoi throws on text that is not a number.
  const int albums = argc > 3 ? std::stoi(argv[3]) : 200;
  const int tracks = argc > 4 ? std::stoi(argv[4]) : 10;
  // Read once and shared by pointer with each retag call that embeds it.
  const TagLib::ByteVector jpeg = file_bytes(base / "cover.jpg");

  int written = 0;
  for (int a = 0; a < albums; ++a) {
    // Five albums per artist, as artist/album folders.
    const int artist_no = a / 5;
    // The words repeat after 20 artists, so the number at the end keeps names distinct. Artist 0
    // is "Night Électrique 0".
    const std::string artist = std::string(kWords[artist_no % kWordCount]) + " " +
                               kWords[(artist_no * 7 + 3) % kWordCount] + " " + std::to_string(artist_no);
    // Album 0 is "River Ghost Vol. 0"; here too the number makes the name unique.
    const std::string album = std::string(kWords[(a * 3 + 1) % kWordCount]) + " " +
                              kWords[(a * 11 + 5) % kWordCount] + " Vol. " + std::to_string(a);
    // Folder names are plain ASCII and differ from the tags, so the accented names appear only
    // inside the files.
    char artist_dir[32], album_dir[32];
    std::snprintf(artist_dir, sizeof artist_dir, "Artist %03d", artist_no);
    std::snprintf(album_dir, sizeof album_dir, "Album %03d", a);
    const fs::path dir = out / artist_dir / album_dir;
    fs::create_directories(dir);
    // A third of the albums embed a cover in every song; a quarter have a folder image.
    const bool embedded = a % 3 == 0;
    // The two cover rules are independent: album 9 has both kinds (9 % 3 = 0, 9 % 4 = 1), album 2
    // has neither.
    if (a % 4 == 1) fs::copy_file(base / "cover.jpg", dir / "cover.jpg", fs::copy_options::overwrite_existing);
    for (int t = 1; t <= tracks; ++t) {
      // Formats rotate within an album: tracks 1 to 4 of album 0 are flac, m4a, ogg and mp3.
      const std::string ext = kFormats[(a + t) % 4];
      // The number is unique while an album has fewer than 100 tracks: album 2, track 3 ends in
      // 203.
      const std::string title = std::string(kWords[(a + t * 5) % kWordCount]) + " " +
                                kWords[(a * 7 + t) % kWordCount] + " " + std::to_string(a * 100 + t);
      char name[64];
      std::snprintf(name, sizeof name, "%02d - Track %d.%s", t, t, ext.c_str());
      const fs::path file = dir / name;
      // Overwriting starts each file from the untouched base again, so a repeated run does not add
      // a second cover. Files left by an earlier, larger run are not removed.
      fs::copy_file(base / ("base." + ext), file, fs::copy_options::overwrite_existing);
      if (!retag(file, ext, title, artist, album, static_cast<unsigned>(t), embedded ? &jpeg : nullptr)) {
        std::fprintf(stderr, "vx_bench_corpus: cannot retag %s\n", file.c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("%d files in %d albums under %s\n", written, albums, out.c_str());
  return 0;
}
