// Scan throughput against a bare TagLib loop over the same files, in one process so
// both see the same machine load and a warm page cache.
// Usage: vx_bench_scan LIBRARY_DIR [RUNS]
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "local_server/scanner.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

class Quiet : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// TagLib 1.13 has no format-neutral picture list, so the count is per format.
unsigned picture_count(TagLib::File* file) {
  if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
    return f->hasID3v2Tag() ? f->ID3v2Tag()->frameListMap()["APIC"].size() : 0;
  }
  if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) return f->pictureList().size();
  if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
    return f->hasMP4Tag() && f->tag()->contains("covr") ? f->tag()->item("covr").toCoverArtList().size() : 0;
  }
  if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) return f->tag()->pictureList().size();
  return 0;
}

struct LoopResult {
  std::size_t read = 0;
  std::size_t checksum = 0;  // keeps the reads from being optimised away
};

LoopResult taglib_loop(const std::vector<std::string>& files, unsigned threads) {
  std::atomic<std::size_t> next{0}, read{0}, checksum{0};
  auto work = [&] {
    std::size_t mine = 0, sum = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      TagLib::FileRef ref(files[i].c_str(), true, TagLib::AudioProperties::Average);
      if (ref.isNull() || !ref.tag()) continue;
      const std::string title = ref.tag()->title().to8Bit(true);
      const std::string artist = ref.tag()->artist().to8Bit(true);
      const std::string album = ref.tag()->album().to8Bit(true);
      const int ms = ref.audioProperties() ? ref.audioProperties()->lengthInMilliseconds() : 0;
      sum += title.size() + artist.size() + album.size() + static_cast<std::size_t>(ms) + picture_count(ref.file());
      ++mine;
    }
    read += mine;
    checksum += sum;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return {read.load(), checksum.load()};
}

// The product's own per-file reader on the same list: splits the scan's extra cost into
// tag reading and the rest (walk, grouping, images).
std::size_t read_tags_loop(const std::vector<std::string>& files, unsigned threads) {
  std::atomic<std::size_t> next{0}, read{0};
  auto work = [&] {
    std::size_t mine = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (vx::read_tags(files[i])) ++mine;
    }
    read += mine;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return read.load();
}

struct ScanFigures {
  std::size_t songs = 0, albums = 0, artists = 0, art = 0;
};

ScanFigures product_scan(const std::string& root, unsigned threads) {
  vx::ScanOptions opt;
  opt.root = root;
  opt.threads = threads;
  // Mirrors what LocalServer does with each path while a scan runs.
  std::mutex mu;
  std::unordered_map<vx::Id, std::string> paths;
  const vx::ScanResult r = vx::run_scan(opt, [&](vx::Id id, std::string path) {
    std::lock_guard lock(mu);
    paths.insert_or_assign(id, std::move(path));
  });
  return {r.library.songs.size(), r.library.albums.size(), r.library.artists.size(), r.art.size()};
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vx_bench_scan LIBRARY_DIR [RUNS]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
  static Quiet quiet;
  TagLib::setDebugListener(&quiet);

  // The loop is handed the list; the scan has to find the files itself.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext == ".mp3" || ext == ".flac" || ext == ".m4a" || ext == ".ogg") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());

  // Warm the page cache and TagLib's first-use costs before anything is timed.
  const LoopResult warm = taglib_loop(files, 2);
  const ScanFigures figures = product_scan(root, 2);

  std::vector<double> loop1, loop2, tags2, scan;
  for (int r = 0; r < runs; ++r) {
    // Rotating the order spreads a burst of outside load over all of them.
    for (int k = 0; k < 4; ++k) {
      switch ((r + k) % 4) {
        case 0: loop1.push_back(seconds([&] { taglib_loop(files, 1); })); break;
        case 1: loop2.push_back(seconds([&] { taglib_loop(files, 2); })); break;
        case 2: tags2.push_back(seconds([&] { read_tags_loop(files, 2); })); break;
        default: scan.push_back(seconds([&] { product_scan(root, 2); })); break;
      }
    }
  }

  const double l1 = median(loop1), l2 = median(loop2), t2 = median(tags2), sc = median(scan);
  std::printf("Scan: %zu audio files (%zu read by the loop), %zu songs, %zu albums, %zu artists, %zu art sources\n",
              files.size(), warm.read, figures.songs, figures.albums, figures.artists, figures.art);
  std::printf("warm page cache, median of %d runs\n\n", runs);
  std::printf("| %-34s | %6s | %8s | %8s | %9s |\n", "what", "files", "seconds", "songs/s", "vs anchor");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(8, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str(), std::string(11, '-').c_str());
  auto row = [&](const char* what, std::size_t count, double s) {
    std::printf("| %-34s | %6zu | %8.3f | %8.0f | %8.2fx |\n", what, count, s, static_cast<double>(count) / s, s / l2);
  };
  row("TagLib loop, 1 thread", files.size(), l1);
  row("TagLib loop, 2 threads (anchor)", files.size(), l2);
  row("vx::read_tags loop, 2 threads", files.size(), t2);
  row("vx::run_scan, threads = 2", figures.songs, sc);
  std::printf("\nscan / 2-thread loop = %.2f (target <= 1.25: %s)\n", sc / l2, sc / l2 <= 1.25 ? "met" : "NOT met");
  std::printf("runs (s): loop1");
  for (double v : loop1) std::printf(" %.3f", v);
  std::printf("; loop2");
  for (double v : loop2) std::printf(" %.3f", v);
  std::printf("; read_tags");
  for (double v : tags2) std::printf(" %.3f", v);
  std::printf("; scan");
  for (double v : scan) std::printf(" %.3f", v);
  std::printf("\n");
  if (figures.songs != files.size()) std::printf("warning: the scan found %zu songs in %zu files\n", figures.songs, files.size());
  return 0;
}
