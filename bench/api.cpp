// Latency of the library server's JSON routes over loopback for a large in-memory
// library, against a plain substring scan in the same process, and the library's
// resident memory.
// Usage: vx_bench_api [ROUNDS]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "local_server/local_server.h"
#include "util/http_server.h"
#include "util/text.h"
#include "util/url.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Builds a made-up library from a fixed seed, installs it in a LocalServer behind a real HTTP
// server in this process, and times requests to it one at a time. build_library draws its names
// from Words and hands over songs, paths and art as one Built. The installed library's lower-cased
// texts are then copied into Lowered, and the p95 of linear_scan over them is the divisor for the
// search ratios. Requests and scans alternate within each round, so both meet the same machine
// load. Memory is read before the Lowered copy exists, which keeps that copy out of the library's
// figure.
constexpr int kArtists = 2000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 10;
constexpr int kSongs = kArtists * kAlbumsPerArtist * kTracksPerAlbum;

// Terms: frequent, rare, absent, and one that needs Unicode case folding.
const char* const kTerms[] = {"love", "zephyr", "qqxj", "café"};
// Must equal the length of kTerms: it sizes the anchor arrays and is the offset from the /search
// series to the search3 series in main.
constexpr int kTermCount = 4;

// Reads the kernel's own figure for this process. stod skips the padding and stops at the unit, so
// "VmRSS:  204800 kB" gives 204800 / 1024 = 200 MB. Returns 0 when the line is not found.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// ---- synthetic library ----

class Words {
 public:
  // The seed fixes the whole sequence of draws, so adding, removing or reordering a draw changes
  // every name and number that comes after it.
  explicit Words(std::uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, so n must be at least 1 and the result can index an array of n
  // entries directly.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // Made-up words keep the vocabulary large, so common words stay common and others rare.
  std::string word() {
    static const char* const kCommon[] = {"Love", "Night", "Heart", "Baby", "Dance", "Time", "Dream",
                                          "Fire", "Light", "Blue", "Rain", "Home", "Road", "Soul",
                                          "Gold", "Wild", "Summer", "Moon", "Star", "Girl"};
    static const char* const kAccented[] = {"Café", "Björk", "Rós", "Ñandú", "Mötley", "Ελπίδα",
                                            "東京", "Déjà", "Straße", "Łódź", "Ærø", "İstanbul"};
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ra", "ten", "vor", "shi", "del", "an",
                                             "bri", "co", "dus", "el", "fa", "gor", "hal", "in", "jo",
                                             "ku", "lem", "mar", "nor", "os", "pel", "qui", "ros",
                                             "sa", "tor", "ul", "ven", "wi", "xa", "yor", "zen"};
    // The two draws are made in turn: 4% of words are accented, 30% of the other 96% (28.8%) are
    // common, and the remaining 67.2% are built from syllables. The literal bounds here and below
    // must match the array lengths.
    if (chance(0.04)) return kAccented[below(12)];
    if (chance(0.3)) return kCommon[below(20)];
    std::string w;
    // Two or three syllables.
    const int n = 2 + below(2);
    for (int i = 0; i < n; ++i) w += kSyllables[below(34)];
    // Plain ASCII arithmetic is enough because each syllable starts with a letter from a to z:
    // "ka" becomes "Ka".
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }

  // Gives min_words to max_words words, both ends included. The first word is drawn before the
  // count, so min_words must be at least 1.
  std::string phrase(int min_words, int max_words) {
    std::string out = word();
    const int n = min_words + below(max_words - min_words + 1);
    for (int i = 1; i < n; ++i) out += " " + word();
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// The three pieces install_library takes, filled together so that the keys of paths are song ids
// and the keys of art are album ids from the same lib.
struct Built {
  vx::Library lib;
  std::unordered_map<vx::Id, std::string> paths;
  vx::ArtSources art;
};

// Fills ids and lower-cased texts the way the scanner does, and sorts its lists the same way.
Built build_library() {
  static const char* const kGenres[] = {"Rock", "Pop", "Jazz", "Electronic", "Hip-Hop", "Folk",
                                        "Classical", "Metal", "Soul", "Reggae", "Blues", "Country"};
  // The repeats are weights: a uniform pick of ten entries gives 70% mp3, 20% flac and 10% m4a.
  static const char* const kSuffixes[] = {"mp3", "mp3", "mp3", "mp3", "mp3", "mp3", "mp3", "flac", "flac", "m4a"};
  Words words(20261215);
  Built b;
  vx::Library& lib = b.lib;
  lib.root = "/home/kiosk/Music";
  // The final sizes are known, so reserving them up front avoids reallocation during the build,
  // which would otherwise cost time and disturb the memory figure.
  lib.songs.reserve(kSongs);
  lib.albums.reserve(kArtists * kAlbumsPerArtist);
  lib.artists.reserve(kArtists);
  b.paths.reserve(kSongs);

  // Holds lower-cased names because ids are derived from those: two artists differing only in case
  // would get the same id. A name already taken grows by further words until it is new.
  std::set<std::string> artist_names;
  int song_no = 0;
  for (int ar = 0; ar < kArtists; ++ar) {
    std::string artist = (words.chance(0.2) ? "The " : "") + words.phrase(1, 3);
    while (!artist_names.insert(vx::unicode_lower(artist)).second) artist += " " + words.word();
    const std::string artist_l = vx::unicode_lower(artist);
    const vx::Id artist_id = vx::stable_id({"artist", artist_l});
    // Starts afresh for each artist, since an album id also includes the artist: two artists may
    // share an album title, one artist may not repeat it.
    std::set<std::string> album_names;
    for (int al = 0; al < kAlbumsPerArtist; ++al) {
      std::string album = words.phrase(1, 4);
      while (!album_names.insert(vx::unicode_lower(album)).second) album += " II";
      const std::string album_l = vx::unicode_lower(album);
      const vx::Id album_id = vx::stable_id({"album", artist_l, album_l});
      // 1960 to 2025; year and genre are drawn once per album and shared by its songs.
      const std::int32_t year = 1960 + words.below(66);
      const std::string genre = kGenres[words.below(12)];
      const std::string folder = *lib.root + "/" + artist + "/" + album;
      vx::LocalAlbum a;
      a.id = album_id;
      a.name = album;
      a.artist = artist;
      a.artist_id = artist_id;
      a.year = year;
      a.genre = genre;
      for (int t = 1; t <= kTracksPerAlbum; ++t, ++song_no) {
        // The title must be final, Zephyr suffix included, before the path, the id and the
        // lower-cased text are derived from it.
        vx::LocalSong s;
        s.title = words.phrase(1, 5);
        // A term with a known, small number of hits spread over the whole library.
        if (song_no % 8311 == 4000) s.title += " Zephyr";
        s.artist = artist;
        s.artist_id = artist_id;
        s.album = album;
        s.album_id = album_id;
        // 120 to 419 seconds.
        s.duration = static_cast<std::uint32_t>(120 + words.below(300));
        s.track = static_cast<std::uint32_t>(t);
        s.year = year;
        s.genre = genre;
        s.suffix = kSuffixes[words.below(10)];
        s.has_lyrics = words.chance(0.05);
        char num[8];
        std::snprintf(num, sizeof num, "%02d", t);
        const std::string path = folder + "/" + num + " - " + s.title + "." + s.suffix;
        // The id comes from the full path. Folder names are distinct and the track number differs
        // within a folder, so no two songs share a path.
        s.id = vx::stable_id({"song", path});
        const std::string title_l = vx::unicode_lower(s.title);
        // The layout is title, NUL, artist, NUL, album; the 2 counts the separators. lowered_copy
        // splits on these NULs, so the order of the parts must stay the same in both places.
        s.lower.reserve(title_l.size() + artist_l.size() + album_l.size() + 2);
        s.lower.append(title_l).append(1, '\0').append(artist_l).append(1, '\0').append(album_l);
        a.song_count += 1;
        a.duration += *s.duration;
        b.paths.emplace(s.id, path);
        // Albums 0 and 3 of each artist's five get a folder image, 4,000 in total. Testing for
        // track 1 adds the entry once per album.
        if (al % 3 == 0 && t == 1) b.art.emplace(album_id, vx::ArtSource{folder + "/cover.jpg", std::nullopt});
        // Moved last, because the id and duration are still read from s above.
        lib.songs.push_back(std::move(s));
      }
      // Album name first, then NUL and artist: the album sort below takes the part before the NUL
      // as its key.
      a.lower = album_l;
      a.lower.append(1, '\0').append(artist_l);
      lib.albums.push_back(std::move(a));
    }
    vx::LocalArtist art;
    art.id = artist_id;
    art.name = artist;
    art.album_count = kAlbumsPerArtist;
    art.song_count = kAlbumsPerArtist * kTracksPerAlbum;
    art.lower = artist_l;
    lib.artists.push_back(std::move(art));
  }

  // Groups songs by album, then orders them by track. A song without a track number counts as
  // UINT32_MAX and goes last in its album; equal tracks fall back to the title.
  std::stable_sort(lib.songs.begin(), lib.songs.end(), [](const vx::LocalSong& a, const vx::LocalSong& b) {
    if (a.album_id != b.album_id) return a.album_id < b.album_id;
    const std::uint32_t ta = a.track.value_or(UINT32_MAX), tb = b.track.value_or(UINT32_MAX);
    if (ta != tb) return ta < tb;
    return a.lower_title() < b.lower_title();
  });
  // Gives the text before the first NUL, or the whole text if there is none. It returns a view
  // into its argument, so that string must outlive the comparison.
  auto name_part = [](const std::string& lower) { return std::string_view(lower).substr(0, lower.find('\0')); };
  // Only the album name is compared, so albums of the same name by different artists keep the
  // order in which they were built.
  std::stable_sort(lib.albums.begin(), lib.albums.end(), [&](const vx::LocalAlbum& a, const vx::LocalAlbum& b) {
    return name_part(a.lower) < name_part(b.lower);
  });
  std::stable_sort(lib.artists.begin(), lib.artists.end(),
                   [](const vx::LocalArtist& a, const vx::LocalArtist& b) { return a.lower < b.lower; });
  return b;
}

// ---- the anchor: what any search has to do at least ----

struct Lowered {
  std::vector<std::string> title, artist, album;
};

// Splits each song's text at its two NULs. For "love", NUL, "abba", NUL, "gold", a is 4 and b is
// 9: the artist is the 4 bytes from 5 and the album starts at 10. Both separators must be present.
Lowered lowered_copy(const vx::Library& lib) {
  Lowered l;
  for (const auto& s : lib.songs) {
    const std::string_view v = s.lower;
    const auto a = v.find('\0'), b = v.find('\0', a + 1);
    l.title.emplace_back(v.substr(0, a));
    l.artist.emplace_back(v.substr(a + 1, b - a - 1));
    l.album.emplace_back(v.substr(b + 1));
  }
  return l;
}

// Compares bytes without folding case, so the term must already be lower-case, as those in kTerms
// are. The tests are joined with ||, so a song matching in several fields counts once and the
// later fields are skipped.
std::size_t linear_scan(const Lowered& l, const std::string& term) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < l.title.size(); ++i) {
    if (l.title[i].find(term) != std::string::npos || l.artist[i].find(term) != std::string::npos ||
        l.album[i].find(term) != std::string::npos) {
      ++hits;
    }
  }
  return hits;
}

// ---- keep-alive client ----

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), stream_(ioc_) { connect(); }

  // Status, body size; reconnects when the server did not keep the connection.
  std::pair<unsigned, std::size_t> get(const std::string& target) {
    // 11 means HTTP/1.1, where the connection stays open unless one side asks to close it.
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(stream_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast limits response bodies by default, and the /library answer for this many songs is
    // large, so the limit is raised to 1 GiB.
    parser.body_limit(std::uint64_t{1} << 30);
    bhttp::read(stream_, buffer_, parser);
    const auto& res = parser.get();
    const std::pair<unsigned, std::size_t> out{res.result_int(), res.body().size()};
    // The reconnect runs inside the caller's timing, so a dropped connection lengthens that
    // sample. Leftover bytes are cleared because they belong to the old connection.
    if (!res.keep_alive()) {
      ++reconnects_;
      beast::error_code ec;
      stream_.socket().close(ec);
      buffer_.clear();
      connect();
    }
    return out;
  }
  int reconnects() const { return reconnects_; }

 private:
  void connect() {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // Turns off Nagle's algorithm, so small requests are not held back and counted as server
    // latency.
    stream_.socket().set_option(asio::ip::tcp::no_delay(true));
  }

  std::uint16_t port_;
  // Declared before stream_, which is constructed from it and must be destroyed first.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  // Kept between calls because a read may take in more bytes than one response needs.
  beast::flat_buffer buffer_;
  int reconnects_ = 0;
};

// ---- figures ----

struct Series {
  std::string name;
  std::vector<double> ms;
  std::size_t bytes = 0;
  unsigned bad_status = 0;

  // Nearest-rank percentile on a sorted copy, so ms keeps its order. With 25 samples, 0.95 * 25 =
  // 23.75 rounds up to rank 24, which is index 23. Needs at least one sample.
  double pct(double p) const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::max<std::size_t>(rank, 1) - 1];
  }
  // Averages the two middle values when the count is even; like pct, it needs at least one sample.
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // At least 20 rounds, also when the argument is not a number, since atoi then gives 0. Even then
  // /library gets 5 samples (rounds 4, 8, 12, 16 and 20), so no series is empty.
  const int rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 100;
  constexpr int kWarmup = 3;
  constexpr int kLibraryEvery = 4;  // /library is large; fewer samples keep the run short

  // The server is set up as ServerState::start_servers does it.
  vx::http::ServerOptions options;
  // One pool of 64 permits serves every request, because the lambda returns the same object
  // whatever the request is.
  auto permits = vx::TrySemaphore::create(64);
  options.pool_for = [permits](const vx::http::Request&) { return permits; };
  options.keep_alive_idle = std::chrono::milliseconds(15'000);
  // Port 0 lets the system choose a free port, which is read back through port() for the server
  // and the client.
  auto http = vx::http::HttpServer::bind("127.0.0.1", 0, std::move(options));
  if (!http) {
    std::fprintf(stderr, "vx_bench_api: %s\n", http.error().c_str());
    return 1;
  }
  auto local = std::make_shared<vx::LocalServer>((*http)->port());
  (*http)->start([local](vx::http::Exchange& ex) { return local->handle(ex); });

  // Returns already freed heap to the system first; otherwise the library could reuse those pages
  // and its growth would look too small.
  malloc_trim(0);
  const double rss_before = rss_mb();
  const auto t_build = Clock::now();
  {
    // Scoped so that whatever is left of b after the moves is destroyed before memory is read
    // again.
    Built b = build_library();
    local->install_library(std::move(b.lib), std::move(b.paths), std::move(b.art));
  }
  const double build_s = std::chrono::duration<double>(Clock::now() - t_build).count();
  const double rss_after = rss_mb();
  // The untrimmed figure is taken first, since trimming cannot be undone. The difference between
  // the two is freed heap the allocator was still holding.
  malloc_trim(0);
  const double rss_trimmed = rss_mb();

  const auto lib = local->library();
  const Lowered lowered = lowered_copy(*lib);
  std::vector<std::string> album_ids;
  // Every 97th of 10,000 albums gives 104 ids, more than the 103 passes of a default run, so each
  // pass asks for a different album.
  for (std::size_t i = 0; i < lib->albums.size(); i += 97) album_ids.push_back(vx::id_text(lib->albums[i].id));

  std::vector<Series> series;
  std::vector<std::string> targets;
  // Keeps series and targets parallel by index. The order of the calls below matters: 0 is
  // /library, 1 to 4 are /search and 5 to 8 are search3, and the ratio table picks its series by
  // these positions.
  auto add = [&](std::string name, std::string target) {
    series.push_back({std::move(name), {}, 0, 0});
    targets.push_back(std::move(target));
  };
  add("GET /library", "/library");
  for (const char* t : kTerms) add(std::string("/search?q=") + t, "/search?q=" + vx::percent_encode(t));
  for (const char* t : kTerms) add(std::string("/rest/search3?query=") + t, "/rest/search3?query=" + vx::percent_encode(t));
  add("/rest/getAlbumList2 (by name, 100)", "/rest/getAlbumList2?type=alphabeticalByName&size=100");
  add("/rest/getArtists", "/rest/getArtists");
  // The empty target is a placeholder; the loop builds the real one from album_ids each round.
  add("/rest/getAlbum?id=<varies>", "");
  const std::size_t album_series = series.size() - 1;
  std::vector<Series> anchor(kTermCount);
  std::size_t anchor_hits[kTermCount] = {};
  for (int t = 0; t < kTermCount; ++t) anchor[t].name = std::string("linear scan \"") + kTerms[t] + "\"";

  Client client((*http)->port());
  for (int r = 0; r < rounds + kWarmup; ++r) {
    const bool keep = r >= kWarmup;
    for (std::size_t i = 0; i < series.size(); ++i) {
      // With 100 rounds, 25 of the kept passes (4, 8, up to 100) request /library. Pass 0 does
      // too, but falls in the warm-up.
      if (i == 0 && r % kLibraryEvery != 0) continue;
      // Built before the clock starts, so string work is not part of the latency.
      const std::string target =
          i == album_series ? "/rest/getAlbum?id=" + album_ids[static_cast<std::size_t>(r) % album_ids.size()] : targets[i];
      std::pair<unsigned, std::size_t> got;
      const double ms = time_ms([&] { got = client.get(target); });
      if (!keep) continue;
      series[i].ms.push_back(ms);
      // Holds the size of the latest answer only, which for the varying album request differs from
      // round to round.
      series[i].bytes = got.second;
      // The sample is kept in the timings even so; the table row carries a warning instead.
      if (got.first != 200) ++series[i].bad_status;
    }
    for (int t = 0; t < kTermCount; ++t) {
      const std::string term = kTerms[t];
      // The hit count is stored and printed later, so the scan has a visible result and cannot be
      // optimised away.
      const double ms = time_ms([&] { anchor_hits[t] = linear_scan(lowered, term); });
      if (keep) anchor[t].ms.push_back(ms);
    }
  }
  (*http)->stop();

  std::printf("API: %zu songs, %zu albums, %zu artists built and installed in %.2f s; %d rounds, one keep-alive connection\n\n",
              lib->songs.size(), lib->albums.size(), lib->artists.size(), build_s, rounds);
  std::printf("| %-36s | %7s | %9s | %9s | %10s |\n", "request", "samples", "median ms", "p95 ms", "bytes");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(9, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(), std::string(12, '-').c_str());
  for (const auto& s : series) {
    std::printf("| %-36s | %7zu | %9.3f | %9.3f | %10zu |%s\n", s.name.c_str(), s.ms.size(), s.median(), s.pct(0.95),
                s.bytes, s.bad_status ? " (non-200 answers!)" : "");
  }
  for (int t = 0; t < kTermCount; ++t) {
    char hits[32];
    std::snprintf(hits, sizeof hits, "%zu hits", anchor_hits[t]);
    std::printf("| %-36s | %7zu | %9.3f | %9.3f | %10s |\n", anchor[t].name.c_str(), anchor[t].ms.size(),
                anchor[t].median(), anchor[t].pct(0.95), hits);
  }
  if (client.reconnects()) std::printf("(the client had to reconnect %d times)\n", client.reconnects());

  std::printf("\n| %-10s | %-13s | %-18s | %-18s |\n", "term", "linear p95 ms", "/search p95 ratio", "search3 p95 ratio");
  std::printf("|------------|---------------|--------------------|--------------------|\n");
  double worst = 0;
  for (int t = 0; t < kTermCount; ++t) {
    const double base = anchor[t].pct(0.95);
    // Both routes are divided by the scan for the same term, so a ratio of 1 means the whole HTTP
    // round trip costs no more than the bare scan.
    const double a = series[1 + t].pct(0.95) / base, b = series[1 + kTermCount + t].pct(0.95) / base;
    worst = std::max({worst, a, b});
    std::printf("| %-10s | %13.3f | %17.2fx | %17.2fx |\n", kTerms[t], base, a, b);
  }
  // A missed target is only printed; the exit status stays 0.
  std::printf("worst search p95 / linear-scan p95 = %.2f (target <= 2: %s)\n", worst, worst <= 2 ? "met" : "NOT met");

  const double lib_mb = rss_after - rss_before;
  // Scales to 100,000 songs, which is the size built here, so the factor is 1 until the constants
  // at the top change.
  const double per100k = lib_mb * 100000.0 / static_cast<double>(lib->songs.size());
  std::printf("\n| %-44s | %8s |\n", "resident memory (VmRSS)", "MB");
  std::printf("|----------------------------------------------|----------|\n");
  std::printf("| %-44s | %8.1f |\n", "before building the library", rss_before);
  std::printf("| %-44s | %8.1f |\n", "after building and installing it", rss_after);
  std::printf("| %-44s | %8.1f |\n", "same, after malloc_trim", rss_trimmed);
  std::printf("| %-44s | %8.1f |\n", "library (after - before), per 100,000 songs", per100k);
  std::printf("library per 100,000 songs = %.1f MB (target <= 90: %s); %.1f MB once freed heap is returned\n", per100k,
              per100k <= 90 ? "met" : "NOT met", (rss_trimmed - rss_before) * 100000.0 / static_cast<double>(lib->songs.size()));
  return 0;
}
