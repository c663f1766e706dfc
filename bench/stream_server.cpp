// The library server alone, set up as the host sets it up, with one folder scanned, for
// an outside load generator. Prints "port <port> id <song id> path <file>" once ready
// and runs until SIGINT or SIGTERM.
// Usage: vx_bench_stream_server MUSIC_DIR DATA_DIR
#include <csignal>
#include <cstdio>
#include <thread>

#include "local_server/local_server.h"
#include "util/http_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vx_bench_stream_server MUSIC_DIR DATA_DIR\n");
    return 2;
  }
  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vx::http::ServerOptions options;
  auto permits = vx::TrySemaphore::create(64);
  options.pool_for = [permits](const vx::http::Request&) { return permits; };
  options.keep_alive_idle = std::chrono::milliseconds(15'000);
  auto http = vx::http::HttpServer::bind("127.0.0.1", 0, std::move(options));
  if (!http) {
    std::fprintf(stderr, "vx_bench_stream_server: %s\n", http.error().c_str());
    return 1;
  }
  auto local = std::make_shared<vx::LocalServer>((*http)->port());
  (*http)->start([local](vx::http::Exchange& ex) { return local->handle(ex); });
  local->stars().load(std::filesystem::path(argv[2]) / "stars.json");
  local->set_video_cache_dir(std::filesystem::path(argv[2]) / "video_cache");

  if (!local->start_scan(argv[1])) return 1;
  while (local->scan_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto lib = local->library();
  if (lib->songs.empty()) {
    std::fprintf(stderr, "vx_bench_stream_server: the scan found no song in %s\n", argv[1]);
    return 1;
  }
  const auto& song = lib->songs.front();
  std::printf("port %u id %s path %s\n", static_cast<unsigned>(local->port()), vx::id_text(song.id).c_str(),
              local->song_path(song.id).value_or("?").c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*http)->stop();
  return 0;
}
