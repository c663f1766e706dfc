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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "local_server/local_server.h"
#include "local_server/scanner.h"
#include "util/http_server.h"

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
      if (vx::read_tags(files[i]).info) ++mine;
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

// One request on a fresh loopback connection; returns the whole answer, head included.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// The library server set up as the host sets it up, driven over loopback as the UI drives
// it: POST /scan, then GET /library/status until it no longer says "scanning": true (a
// rescan of the same folder serves the whole catalogue from /library meanwhile).
class RouteScan {
 public:
  bool start() {
    vx::http::ServerOptions options;
    auto permits = vx::TrySemaphore::create(64);
    options.pool_for = [permits](const vx::http::Request&) { return permits; };
    options.keep_alive_idle = std::chrono::milliseconds(15'000);
    auto http = vx::http::HttpServer::bind("127.0.0.1", 0, std::move(options));
    if (!http) return false;
    http_ = std::move(*http);
    local_ = std::make_shared<vx::LocalServer>(http_->port());
    local_->set_scan_threads(2);
    auto local = local_;
    http_->start([local](vx::http::Exchange& ex) { return local->handle(ex); });
    return true;
  }
  ~RouteScan() {
    if (http_) http_->stop();
  }

  // Returns the number of polls it took; 0 when the scan never ended.
  std::size_t run(const std::string& root, std::chrono::microseconds poll_every) {
    const std::string body = "{\"path\":\"" + root + "\"}";
    const std::string post = "POST /scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (exchange(http_->port(), post).find("\"started\":true") == std::string::npos) return 0;
    const std::string get = "GET /library/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (std::size_t polls = 1; polls < 100'000; ++polls) {
      const std::string answer = exchange(http_->port(), get);
      if (answer.find("\"scanning\":false") != std::string::npos) return polls;
      std::this_thread::sleep_for(poll_every);
    }
    return 0;
  }

 private:
  std::shared_ptr<vx::http::HttpServer> http_;
  std::shared_ptr<vx::LocalServer> local_;
};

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
  // The route takes absolute paths only.
  const std::string root = fs::absolute(argv[1]).string();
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
  RouteScan server;
  if (!server.start()) {
    std::fprintf(stderr, "vx_bench_scan: the library server did not start\n");
    return 1;
  }
  // Each poll is a connection and a worker thread on the same two cores the scan uses: at one
  // a millisecond they take a fifth of the scan's time from it, at one per 5 ms next to
  // nothing, while adding at most 5 ms of lag.
  const auto poll_every = std::chrono::microseconds(5000);
  std::size_t polls = server.run(root, poll_every);

  std::vector<double> loop1, loop2, tags2, scan, route;
  for (int r = 0; r < runs; ++r) {
    // Rotating the order spreads a burst of outside load over all of them.
    for (int k = 0; k < 5; ++k) {
      switch ((r + k) % 5) {
        case 0: loop1.push_back(seconds([&] { taglib_loop(files, 1); })); break;
        case 1: loop2.push_back(seconds([&] { taglib_loop(files, 2); })); break;
        case 2: tags2.push_back(seconds([&] { read_tags_loop(files, 2); })); break;
        case 3: scan.push_back(seconds([&] { product_scan(root, 2); })); break;
        default: route.push_back(seconds([&] { polls = server.run(root, poll_every); })); break;
      }
    }
  }
  if (polls == 0) {
    std::fprintf(stderr, "vx_bench_scan: POST /scan did not start or never finished\n");
    return 1;
  }

  const double l1 = median(loop1), l2 = median(loop2), t2 = median(tags2), sc = median(scan), rt = median(route);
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
  row("POST /scan until /library is done", figures.songs, rt);
  std::printf("\nscan / 2-thread loop = %.2f (target <= 1.25: %s)\n", sc / l2, sc / l2 <= 1.25 ? "met" : "NOT met");
  std::printf("POST /scan to the finished /library / 2-thread loop = %.2f (target <= 1.0: %s); "
              "polled every %lld ms, %zu polls in the last run\n",
              rt / l2, rt / l2 <= 1.0 ? "met" : "NOT met", static_cast<long long>(poll_every.count() / 1000), polls);
  std::printf("runs (s): loop1");
  for (double v : loop1) std::printf(" %.3f", v);
  std::printf("; loop2");
  for (double v : loop2) std::printf(" %.3f", v);
  std::printf("; read_tags");
  for (double v : tags2) std::printf(" %.3f", v);
  std::printf("; scan");
  for (double v : scan) std::printf(" %.3f", v);
  std::printf("; route");
  for (double v : route) std::printf(" %.3f", v);
  std::printf("\n");
  if (figures.songs != files.size()) std::printf("warning: the scan found %zu songs in %zu files\n", figures.songs, files.size());
  return 0;
}
