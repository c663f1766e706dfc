#include "local_server/tag_reader.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// TagLib reports every odd file on stderr; the host's log is its own.
class QuietDebugListener : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// ID3v1 texts are meant as Latin-1, but the files that carry them were written on Windows:
// 0x80 to 0x9F are that code page's quotes, dashes and euro, never Latin-1's control codes.
class Windows1252Handler : public TagLib::ID3v1::StringHandler {
 public:
  TagLib::String parse(const TagLib::ByteVector& data) const override {
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    for (const char ch : data) {
      const auto b = static_cast<unsigned char>(ch);
      if (b == 0) break;
      const char32_t c = b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b;
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return TagLib::String(out, TagLib::String::UTF8).stripWhiteSpace();
  }
};

void silence_taglib() {
  static QuietDebugListener listener;
  static Windows1252Handler id3v1_text;
  static std::once_flag once;
  std::call_once(once, [] {
    TagLib::setDebugListener(&listener);
    TagLib::ID3v1::Tag::setStringHandler(&id3v1_text);
  });
}

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// A read-only file for TagLib. TagLib's own stream opens files read-write and reads through
// stdio, seeking before most reads; this one opens read-only without waiting (a FIFO in
// place of a song never blocks the reader), takes regular files only, and answers TagLib's
// many small reads from one read-ahead buffer with pread.
//
// TagLib asks for lengths it parsed from the file, so a hostile or broken file can ask for
// anything: a negative length arrives as nearly 4 GiB, a count of 65,535 entries in a
// 600-byte file as 65,535 reads past its end. Every request is clamped to the bytes left
// while still unsigned, and a file that has asked for more than it holds, all its reads
// together (beyond the whole buffers TagLib reads when it searches near the end), is given
// up: its structure describes another file. Reading the same bytes twice is normal (TagLib
// reads an Ogg comment twice, picture and all), so only what the file lacks counts.
class ReadOnlyStream final : public TagLib::IOStream {
 public:
  explicit ReadOnlyStream(const fs::path& path, const Containment& folders = {}) : path_(path.native()) {
    UniqueFd fd = open_read_only(path, folders);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return;
    fd_ = fd.release();
    length_ = static_cast<long>(st.st_size);
    modified_ = st.st_mtim.tv_sec;
  }
  ~ReadOnlyStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyStream(const ReadOnlyStream&) = delete;
  ReadOnlyStream& operator=(const ReadOnlyStream&) = delete;

  TagLib::FileName name() const override { return path_.c_str(); }
  bool readOnly() const override { return true; }
  bool isOpen() const override { return fd_ >= 0; }
  long tell() const override { return pos_; }
  long length() override { return length_; }
  void clear() override {}
  std::int64_t modified() const { return modified_; }
  // Whether a read asked for more than the file holds; what TagLib made of it is not used.
  bool over_budget() const { return over_budget_; }

  TagLib::ByteVector readBlock(unsigned long length) override {
    if (fd_ < 0 || length == 0 || over_budget_) return {};
    // Clamped before any signed conversion; a ByteVector holds at most 4 GiB - 1.
    const unsigned long left = pos_ < length_ ? static_cast<unsigned long>(length_ - pos_) : 0;
    if (length > left && (length - left > kLackMargin - lacking_)) {
      over_budget_ = true;
      return {};
    }
    if (length > left) lacking_ += length - left;
    if (left == 0) return {};
    const auto want = static_cast<std::size_t>(std::min({length, left, kMaxBlock}));
    TagLib::ByteVector out;
    if (want > kReadAhead) {
      // Large blocks (pictures) go straight into the answer, grown as bytes arrive, so a file
      // that shrinks or fails under the read costs no more memory than it gave.
      std::size_t got = 0;
      for (std::size_t size = std::min(want, kFirstChunk);; size = std::min(want, size * 2)) {
        out.resize(static_cast<unsigned>(size));
        got += read_at(out.data() + got, size - got, pos_ + static_cast<long>(got));
        if (got < size || size == want) break;
      }
      out.resize(static_cast<unsigned>(got));
    } else {
      if (pos_ < buf_start_ || pos_ + static_cast<long>(want) > buf_start_ + static_cast<long>(buf_len_)) {
        buf_start_ = pos_;
        buf_len_ = read_at(buf_, kReadAhead, pos_);
      }
      const std::size_t have = std::min(want, buf_len_ - static_cast<std::size_t>(pos_ - buf_start_));
      out = TagLib::ByteVector(buf_ + (pos_ - buf_start_), static_cast<unsigned>(have));
    }
    pos_ += static_cast<long>(out.size());
    return out;
  }

  void seek(long offset, Position p) override {
    const long base = p == Beginning ? 0 : p == Current ? pos_ : length_;
    long to = 0;
    // Offsets come from the file too: one that overflows lands past the end, where reads are empty.
    if (__builtin_add_overflow(base, offset, &to)) to = offset < 0 ? 0 : std::numeric_limits<long>::max();
    pos_ = std::max(0L, to);
  }

  // Never written: the scan and the cover reader only read.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  void truncate(long) override {}

 private:
  static constexpr std::size_t kReadAhead = 16 * 1024;
  static constexpr std::size_t kFirstChunk = 1024 * 1024;
  static constexpr unsigned long kMaxBlock = std::numeric_limits<unsigned>::max();
  // TagLib searches in whole buffers of 1 to 8 KiB, past the end of a small file.
  static constexpr unsigned long kLackMargin = 64 * 1024;

  std::size_t read_at(char* into, std::size_t n, long at) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, into + got, n - got, at + static_cast<long>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  std::string path_;
  int fd_ = -1;
  long length_ = 0;
  unsigned long lacking_ = 0;  // asked for past the end, all reads together; within the margin
  bool over_budget_ = false;
  std::int64_t modified_ = 0;
  long pos_ = 0;
  long buf_start_ = 0;
  std::size_t buf_len_ = 0;
  char buf_[kReadAhead];
};

// The tag this file is described by, and how to find its pictures.
struct ChosenTag {
  TagLib::Tag* tag = nullptr;
  TagLib::ID3v2::Tag* id3v2 = nullptr;
  TagLib::Ogg::XiphComment* xiph = nullptr;
  TagLib::FLAC::File* flac = nullptr;  // FLAC keeps pictures as blocks of the file
  TagLib::MP4::Tag* mp4 = nullptr;
  TagLib::ASF::Tag* asf = nullptr;
  TagLib::APE::Tag* ape = nullptr;
};

ChosenTag choose_tag(TagLib::File* file) {
  ChosenTag c;
  if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
    if (f->hasID3v2Tag()) {
      c.tag = c.id3v2 = f->ID3v2Tag();
    } else if (f->hasAPETag()) {
      c.tag = c.ape = f->APETag();
    } else if (f->hasID3v1Tag()) {
      c.tag = f->ID3v1Tag();
    }
  } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
    c.flac = f;
    if (f->hasXiphComment()) {
      c.tag = c.xiph = f->xiphComment();
    } else if (f->hasID3v2Tag()) {
      c.tag = c.id3v2 = f->ID3v2Tag();
    } else if (f->hasID3v1Tag()) {
      c.tag = f->ID3v1Tag();
    }
  } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (f->hasMP4Tag()) c.tag = c.mp4 = f->tag();
  } else if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
    c.tag = c.xiph = f->tag();
  } else if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
    c.tag = c.xiph = f->tag();
  } else if (auto* f = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
    c.tag = c.xiph = f->tag();
  } else if (auto* f = dynamic_cast<TagLib::Ogg::Speex::File*>(file)) {
    c.tag = c.xiph = f->tag();
  } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    if (f->hasID3v2Tag()) {
      c.tag = c.id3v2 = f->ID3v2Tag();
    } else if (f->hasInfoTag()) {
      c.tag = f->InfoTag();
    }
  } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    if (f->hasID3v2Tag()) c.tag = c.id3v2 = f->tag();
  } else if (auto* f = dynamic_cast<TagLib::ASF::File*>(file)) {
    c.tag = c.asf = f->tag();
  } else if (auto* f = dynamic_cast<TagLib::APE::File*>(file)) {
    if (f->hasAPETag()) {
      c.tag = c.ape = f->APETag();
    } else if (f->hasID3v1Tag()) {
      c.tag = f->ID3v1Tag();
    }
  } else if (file->tag() && !file->tag()->isEmpty()) {
    c.tag = file->tag();
  }
  return c;
}

// The first embedded picture's bytes (shared, not copied); empty without one.
TagLib::ByteVector picture_bytes(ChosenTag& c) {
  if (c.id3v2) {
    const auto& frames = c.id3v2->frameListMap()["APIC"];
    for (auto* frame : frames) {
      if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) return pic->picture();
    }
    return {};
  }
  if (c.flac) {
    auto list = c.flac->pictureList();
    if (!list.isEmpty()) return list.front()->data();
  }
  if (c.xiph) {
    auto list = c.xiph->pictureList();
    return list.isEmpty() ? TagLib::ByteVector() : list.front()->data();
  }
  if (c.mp4) {
    if (!c.mp4->contains("covr")) return {};
    const auto covers = c.mp4->item("covr").toCoverArtList();
    return covers.isEmpty() ? TagLib::ByteVector() : covers.front().data();
  }
  if (c.asf) {
    const auto& attrs = c.asf->attributeListMap();
    auto it = attrs.find("WM/Picture");
    if (it == attrs.end() || it->second.isEmpty()) return {};
    return it->second.front().toPicture().picture();
  }
  if (c.ape) {
    const auto& items = c.ape->itemListMap();
    auto it = items.find("COVER ART (FRONT)");
    if (it != items.end()) {
      // The binary value is a file name, a NUL, then the image.
      const auto bytes = it->second.binaryData();
      const int nul = bytes.find('\0');
      if (nul >= 0) return bytes.mid(static_cast<unsigned>(nul) + 1);
    }
  }
  return {};
}

// A picture too large to use counts as none, so the library never offers it.
std::optional<std::string> first_picture(ChosenTag& c) {
  const TagLib::ByteVector bytes = picture_bytes(c);
  if (bytes.isEmpty() || bytes.size() > kMaxEmbeddedPicture) return std::nullopt;
  return std::string(bytes.data(), bytes.size());
}

bool has_picture(ChosenTag& c) {
  const TagLib::ByteVector bytes = picture_bytes(c);
  return !bytes.isEmpty() && bytes.size() <= kMaxEmbeddedPicture;
}

std::optional<std::string> property(const TagLib::PropertyMap& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || it->second.isEmpty()) return std::nullopt;
  return utf8(it->second.front());
}

// Title, artist, album and genre with "absent" kept apart from "empty". The formats
// scanned most are looked up directly: building the whole property map costs about a
// tenth of a file's read.
struct TextFields {
  std::optional<std::string> title, artist, album, genre;
};

TextFields text_fields(const ChosenTag& c) {
  TextFields out;
  TagLib::Tag* t = c.tag;
  auto pick = [&](bool present, const TagLib::String& value, std::optional<std::string>& into) {
    if (present) into = utf8(value);
  };
  if (c.id3v2) {
    const auto& frames = c.id3v2->frameListMap();
    auto has = [&](const char* id) {
      auto it = frames.find(id);
      return it != frames.end() && !it->second.isEmpty();
    };
    pick(has("TIT2"), t->title(), out.title);
    pick(has("TPE1"), t->artist(), out.artist);
    pick(has("TALB"), t->album(), out.album);
    pick(has("TCON"), t->genre(), out.genre);
  } else if (c.xiph) {
    const auto& fields = c.xiph->fieldListMap();
    auto has = [&](const char* key) {
      auto it = fields.find(key);
      return it != fields.end() && !it->second.isEmpty();
    };
    pick(has("TITLE"), t->title(), out.title);
    pick(has("ARTIST"), t->artist(), out.artist);
    pick(has("ALBUM"), t->album(), out.album);
    pick(has("GENRE"), t->genre(), out.genre);
  } else if (c.mp4) {
    pick(c.mp4->contains("\251nam"), t->title(), out.title);
    pick(c.mp4->contains("\251ART"), t->artist(), out.artist);
    pick(c.mp4->contains("\251alb"), t->album(), out.album);
    pick(c.mp4->contains("\251gen"), t->genre(), out.genre);
  } else {
    const TagLib::PropertyMap props = t->properties();
    out.title = property(props, "TITLE");
    out.artist = property(props, "ARTIST");
    out.album = property(props, "ALBUM");
    out.genre = property(props, "GENRE");
  }
  return out;
}

// TagLib has no reader for ADTS AAC (".aac"): its ID3v2 tag, when it starts with one, is
// read through this bare file, and the duration is counted from the frame headers.
class BareFile final : public TagLib::File {
 public:
  explicit BareFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

bool is_adts_name(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext.size() == 4 && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'a' && (ext[3] | 0x20) == 'c';
}

// The length of a leading ID3v2 tag, header and footer included; 0 without one.
long id3v2_length(ReadOnlyStream& stream) {
  stream.seek(0, TagLib::IOStream::Beginning);
  const TagLib::ByteVector h = stream.readBlock(10);
  if (h.size() < 10 || !h.startsWith("ID3")) return 0;
  long size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(h[i]) & 0x7F);
  return 10 + size + ((static_cast<unsigned char>(h[5]) & 0x10) ? 10 : 0);
}

// Whole seconds of ADTS audio from `start`; nothing unless a frame starts exactly there.
std::optional<std::uint32_t> adts_seconds(ReadOnlyStream& stream, long start) {
  static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
  std::uint64_t samples = 0;
  std::uint32_t rate = 0;
  for (long pos = start; pos + 7 <= stream.length();) {
    stream.seek(pos, TagLib::IOStream::Beginning);
    const TagLib::ByteVector h = stream.readBlock(7);
    if (h.size() < 7) break;
    const auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(h[i])); };
    if (b(0) != 0xFF || (b(1) & 0xF6) != 0xF0) break;  // sync word, layer 0
    const unsigned index = (b(2) >> 2) & 0x0F;
    const long length = static_cast<long>(((b(3) & 0x03) << 11) | (b(4) << 3) | (b(5) >> 5));
    if (index >= std::size(kRates) || length < 7) break;
    if (!rate) rate = kRates[index];
    samples += 1024u * ((b(6) & 0x03) + 1);
    pos += length;
  }
  if (!rate) return std::nullopt;
  return static_cast<std::uint32_t>(samples / rate);
}

// An Ogg file's length is read from the last page header, which a file cut short inside its
// first audio page still has: it needs one whole page past the headers (whose granule
// position is 0) to hold any audio. A comment carrying a large cover spans hundreds of
// pages; each page moves on by at least its header, so the walk ends at the file's end.
bool ogg_has_audio_page(ReadOnlyStream& stream) {
  for (long pos = 0;;) {
    stream.seek(pos, TagLib::IOStream::Beginning);
    const TagLib::ByteVector h = stream.readBlock(27);
    if (h.size() < 27 || !h.startsWith("OggS")) return false;
    const auto segments = static_cast<unsigned char>(h[26]);
    const TagLib::ByteVector table = stream.readBlock(segments);
    if (table.size() < segments) return false;
    long body = 0;
    for (const char b : table) body += static_cast<unsigned char>(b);
    pos += 27 + segments + body;
    if (pos > stream.length()) return false;
    const long long granule = h.toLongLong(6, false);
    if (granule > 0) return true;  // -1: no packet ends on this page
  }
}

// An MP4 file's length comes from its header, which a file with no audio frames still has
// (written and never filled, or its media cut off): the top-level boxes must include media
// data with at least one byte of it in the file.
bool mp4_has_media_data(ReadOnlyStream& stream) {
  const long long end = stream.length();
  long long pos = 0;
  for (int boxes = 0; boxes < 4096 && pos + 8 <= end; ++boxes) {
    stream.seek(static_cast<long>(pos), TagLib::IOStream::Beginning);
    const TagLib::ByteVector h = stream.readBlock(16);
    if (h.size() < 8) return false;
    unsigned long long size = h.toUInt(0, true);
    long long header = 8;
    if (size == 1) {
      if (h.size() < 16) return false;
      size = h.toLongLong(8, true);
      header = 16;
    } else if (size == 0) {
      size = static_cast<unsigned long long>(end - pos);  // to the end of the file
    }
    if (size < static_cast<unsigned long long>(header)) return false;
    if (h.mid(4, 4) == "mdat" && size > static_cast<unsigned long long>(header) && pos + header < end) return true;
    if (size > static_cast<unsigned long long>(end - pos)) return false;
    pos += static_cast<long long>(size);
  }
  return false;
}

// The number a tag text starts with ("3/12" -> 3, "2011-05-01" -> 2011); nothing for text
// that starts otherwise or does not fit, so "-1" or eleven nines are no number at all.
std::optional<std::uint32_t> leading_number(const TagLib::String& text) {
  const std::string s = text.to8Bit(true);
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (n > INT32_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Track and year as the tag wrote them, for the formats that keep them as text; TagLib's
// own reading wraps numbers that do not fit.
struct TextNumbers {
  bool from_text = false;
  std::optional<std::uint32_t> track, year;
};

TextNumbers text_numbers(const ChosenTag& c) {
  TextNumbers out;
  auto first = [](const auto& list) { return list.isEmpty() ? TagLib::String() : list.front(); };
  if (c.id3v2) {
    out.from_text = true;
    const auto& frames = c.id3v2->frameListMap();
    auto text = [&](const char* id) {
      auto it = frames.find(id);
      return it == frames.end() || it->second.isEmpty() ? TagLib::String() : it->second.front()->toString();
    };
    out.track = leading_number(text("TRCK"));
    out.year = leading_number(text("TDRC"));
  } else if (c.xiph) {
    out.from_text = true;
    const auto& fields = c.xiph->fieldListMap();
    auto text = [&](const char* key) {
      auto it = fields.find(key);
      return it == fields.end() ? TagLib::String() : first(it->second);
    };
    out.track = leading_number(text("TRACKNUMBER"));
    out.year = leading_number(text("DATE"));
  } else if (c.ape) {
    out.from_text = true;
    const auto& items = c.ape->itemListMap();
    auto text = [&](const char* key) {
      auto it = items.find(key);
      return it == items.end() ? TagLib::String() : it->second.toString();
    };
    out.track = leading_number(text("TRACK"));
    out.year = leading_number(text("YEAR"));
  }
  return out;
}

// Album artist, disc and compilation flag, under each format's own names; the rest
// through TagLib's common property names, which map them for RIFF INFO, ASF and the like.
struct GroupingFields {
  std::optional<std::string> album_artist;
  std::optional<std::uint32_t> disc;
  bool compilation = false;
};

bool flag_text(const TagLib::String& text) {
  const std::string s = text.stripWhiteSpace().to8Bit(true);
  return !s.empty() && s != "0" && s != "false" && s != "no";
}

GroupingFields grouping_fields(const ChosenTag& c) {
  GroupingFields out;
  auto nonblank = [](const TagLib::String& text) -> std::optional<std::string> {
    if (text.stripWhiteSpace().isEmpty()) return std::nullopt;
    return utf8(text);
  };
  if (c.id3v2) {
    const auto& frames = c.id3v2->frameListMap();
    auto text = [&](const char* id) {
      auto it = frames.find(id);
      return it == frames.end() || it->second.isEmpty() ? TagLib::String() : it->second.front()->toString();
    };
    // Some taggers (and ffmpeg) write these as user text frames instead.
    auto user_text = [&](std::initializer_list<const char*> names) {
      auto it = frames.find("TXXX");
      if (it == frames.end()) return TagLib::String();
      for (auto* frame : it->second) {
        auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        if (!user || user->fieldList().size() < 2) continue;
        const TagLib::String description = user->description().upper();
        for (const char* name : names) {
          if (description == name) return user->fieldList()[1];
        }
      }
      return TagLib::String();
    };
    out.album_artist = nonblank(text("TPE2"));
    if (!out.album_artist) out.album_artist = nonblank(user_text({"ALBUMARTIST", "ALBUM ARTIST"}));
    out.disc = leading_number(text("TPOS"));
    out.compilation = flag_text(text("TCMP")) || flag_text(user_text({"TCMP", "COMPILATION"}));
  } else if (c.xiph) {
    const auto& fields = c.xiph->fieldListMap();
    auto text = [&](const char* key) {
      auto it = fields.find(key);
      return it == fields.end() || it->second.isEmpty() ? TagLib::String() : it->second.front();
    };
    for (const char* key : {"ALBUMARTIST", "ALBUM ARTIST", "ALBUM_ARTIST"}) {
      if (!out.album_artist) out.album_artist = nonblank(text(key));
    }
    out.disc = leading_number(text("DISCNUMBER"));
    out.compilation = flag_text(text("COMPILATION"));
  } else if (c.mp4) {
    if (c.mp4->contains("aART")) out.album_artist = nonblank(c.mp4->item("aART").toStringList().toString(" / "));
    if (c.mp4->contains("disk")) {
      const int disc = c.mp4->item("disk").toIntPair().first;
      if (disc > 0) out.disc = static_cast<std::uint32_t>(disc);
    }
    out.compilation = c.mp4->contains("cpil") && c.mp4->item("cpil").toBool();
  } else if (c.ape) {
    const auto& items = c.ape->itemListMap();
    auto text = [&](const char* key) {
      auto it = items.find(key);
      return it == items.end() ? TagLib::String() : it->second.toString();
    };
    for (const char* key : {"ALBUM ARTIST", "ALBUMARTIST", "ALBUM_ARTIST"}) {
      if (!out.album_artist) out.album_artist = nonblank(text(key));
    }
    out.disc = leading_number(text("DISC"));
    out.compilation = flag_text(text("COMPILATION"));
  } else if (c.tag) {
    const TagLib::PropertyMap props = c.tag->properties();
    auto text = [&](const char* key) {
      auto it = props.find(key);
      return it == props.end() || it->second.isEmpty() ? TagLib::String() : it->second.front();
    };
    for (const char* key : {"ALBUMARTIST", "ALBUM_ARTIST"}) {
      if (!out.album_artist) out.album_artist = nonblank(text(key));
    }
    out.disc = leading_number(text("DISCNUMBER"));
    out.compilation = flag_text(text("COMPILATION"));
  }
  if (out.disc == 0u) out.disc.reset();
  return out;
}

std::uint32_t be32(const TagLib::ByteVector& v, unsigned at, bool synchsafe) {
  std::uint32_t n = 0;
  for (unsigned i = at; i < at + 4 && i < v.size(); ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    n = synchsafe ? (n << 7) | (b & 0x7F) : (n << 8) | b;
  }
  return n;
}

// TagLib empties a UTF-8 text frame that holds one invalid byte. The frames of the ID3v2
// tag at the start of the file are read again from their bytes then, and the invalid
// sequences become replacement characters, as for file names.
std::optional<std::string> raw_id3v2_text(ReadOnlyStream& stream, const char* id) {
  stream.seek(0, TagLib::IOStream::Beginning);
  const TagLib::ByteVector h = stream.readBlock(10);
  if (h.size() < 10 || !h.startsWith("ID3")) return std::nullopt;
  const int version = static_cast<unsigned char>(h[3]);
  const auto tag_flags = static_cast<unsigned char>(h[5]);
  if (version < 3 || version > 4 || (tag_flags & 0x80)) return std::nullopt;  // whole-tag unsync: rare, left to TagLib
  const long end = 10 + static_cast<long>(be32(h, 6, true));
  long pos = 10;
  if (tag_flags & 0x40) {  // extended header
    const TagLib::ByteVector x = stream.readBlock(4);
    pos += version == 4 ? static_cast<long>(be32(x, 0, true)) : 4 + static_cast<long>(be32(x, 0, false));
  }
  while (pos + 10 <= end) {
    stream.seek(pos, TagLib::IOStream::Beginning);
    const TagLib::ByteVector fh = stream.readBlock(10);
    if (fh.size() < 10 || fh[0] == 0) return std::nullopt;  // padding
    const long size = static_cast<long>(be32(fh, 4, version == 4));
    if (size <= 0 || pos + 10 + size > end) return std::nullopt;
    if (fh.mid(0, 4) == TagLib::ByteVector(id, 4)) {
      const auto format = static_cast<unsigned char>(fh[9]);
      if (version == 4 && (format & 0x0E)) return std::nullopt;  // compressed, encrypted or unsynchronised
      const long skip = version == 4 && (format & 0x01) ? 4 : 0;  // data length indicator
      const long want = std::min<long>(size - skip, 64 * 1024);
      stream.seek(pos + 10 + skip, TagLib::IOStream::Beginning);
      const TagLib::ByteVector body = stream.readBlock(static_cast<unsigned long>(std::max(0L, want)));
      if (body.size() < 2 || body[0] != 3) return std::nullopt;  // only UTF-8 frames fail this way
      std::string_view text(body.data() + 1, body.size() - 1);
      text = text.substr(0, text.find('\0'));
      return to_valid_utf8(text);
    }
    pos += 10 + size;
  }
  return std::nullopt;
}

void fill_from_tag(ChosenTag& c, TagInfo& info, ReadOnlyStream& stream) {
  if (!c.tag) return;
  info.has_tag = true;
  TextFields text = text_fields(c);
  if (c.id3v2) {
    const std::pair<std::optional<std::string>*, const char*> frames[] = {
        {&text.title, "TIT2"}, {&text.artist, "TPE1"}, {&text.album, "TALB"}, {&text.genre, "TCON"}};
    for (const auto& [field, id] : frames) {
      if (field->has_value() && (*field)->empty()) {
        if (auto raw = raw_id3v2_text(stream, id)) *field = std::move(raw);
      }
    }
  }
  info.title = std::move(text.title);
  info.artist = std::move(text.artist);
  info.album = std::move(text.album);
  info.genre = std::move(text.genre);
  if (const TextNumbers numbers = text_numbers(c); numbers.from_text) {
    if (numbers.track && *numbers.track > 0) info.track = *numbers.track;
    if (numbers.year && *numbers.year > 0) info.year = static_cast<std::int32_t>(*numbers.year);
  } else {
    if (const unsigned track = c.tag->track(); track > 0 && track <= INT32_MAX) info.track = track;
    if (const unsigned year = c.tag->year(); year > 0 && year <= INT32_MAX) {
      info.year = static_cast<std::int32_t>(year);
    }
  }
  GroupingFields grouping = grouping_fields(c);
  info.album_artist = std::move(grouping.album_artist);
  info.compilation = grouping.compilation;
  info.disc = grouping.disc;
  info.has_picture = has_picture(c);
}

// An ADTS file's tag (when it has an ID3v2 one) on a bare file over the stream.
struct AdtsTag {
  BareFile file;
  std::optional<TagLib::ID3v2::Tag> id3v2;
  ChosenTag chosen;

  explicit AdtsTag(ReadOnlyStream& stream) : file(&stream) {
    if (id3v2_length(stream) > 0) {
      id3v2.emplace(&file, 0);
      if (!id3v2->isEmpty() || !id3v2->frameList().isEmpty()) chosen.tag = chosen.id3v2 = &*id3v2;
    }
  }
};

std::optional<TagInfo> read_adts(ReadOnlyStream& stream) {
  const auto seconds = adts_seconds(stream, id3v2_length(stream));
  if (!seconds) return std::nullopt;
  TagInfo info;
  info.modified = stream.modified();
  info.duration = *seconds;
  AdtsTag tag(stream);
  fill_from_tag(tag.chosen, info, stream);
  return info;
}

std::optional<TagInfo> read_with_taglib(ReadOnlyStream& stream) {
  TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  if (ref.isNull() || !ref.file()->isValid()) return std::nullopt;
  // A file TagLib accepts by its name but that holds no audio (empty, text, random bytes,
  // headers cut off before the first packet) could never play: it is no song.
  const auto* props = ref.audioProperties();
  if (!props || props->sampleRate() <= 0 || props->lengthInMilliseconds() <= 0) return std::nullopt;
  if (dynamic_cast<TagLib::Ogg::File*>(ref.file()) && !ogg_has_audio_page(stream)) return std::nullopt;
  if (dynamic_cast<TagLib::MP4::File*>(ref.file()) && !mp4_has_media_data(stream)) return std::nullopt;
  TagInfo info;
  info.modified = stream.modified();
  const int ms = props->lengthInMilliseconds();
  info.duration = ms > 0 ? static_cast<std::uint32_t>(ms / 1000) : 0;
  ChosenTag c = choose_tag(ref.file());
  fill_from_tag(c, info, stream);
  return info;
}

std::optional<std::string> picture_with_taglib(ReadOnlyStream& stream) {
  TagLib::FileRef ref(&stream, false);
  if (ref.isNull() || !ref.file()->isValid()) return std::nullopt;
  ChosenTag c = choose_tag(ref.file());
  if (!c.tag) return std::nullopt;
  return first_picture(c);
}

}  // namespace

TagRead read_tags(const fs::path& path) {
  silence_taglib();
  ReadOnlyStream stream(path);
  if (!stream.isOpen()) return TagFault::no_audio;
  std::optional<TagInfo> info = is_adts_name(path) ? read_adts(stream) : read_with_taglib(stream);
  if (stream.over_budget()) return TagFault::unreadable_tags;
  return info;
}

std::optional<std::string> read_first_picture(const fs::path& path, const Containment& folders) {
  silence_taglib();
  ReadOnlyStream stream(path, folders);
  if (!stream.isOpen()) return std::nullopt;
  std::optional<std::string> picture;
  if (is_adts_name(path)) {
    AdtsTag tag(stream);
    if (tag.chosen.tag) picture = first_picture(tag.chosen);
  } else {
    picture = picture_with_taglib(stream);
  }
  if (stream.over_budget()) return std::nullopt;
  return picture;
}

}  // namespace vx
