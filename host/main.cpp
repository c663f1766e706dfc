// Vellumox host: reads its flags, resolves the data directory, starts the shared stores
// and opens the kiosk window (or serves the UI to a browser when there is no display).
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "startup/app_identity.h"
#include "startup/assets.h"
#include "credits/credits_store.h"
#include "startup/launch.h"
#include "platform/platform.h"
#include "resume/resume_store.h"
#include "startup/server_state.h"
#include "kiosk/ui_site.h"
#include "updates/update_manager.h"
#include "util/log.h"
#include "kiosk/web_scripts.h"

namespace {

// The usual soft limit of 1,024 descriptors is a few hundred phones' worth of
// connections; the hard limit is there for the asking.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) vx::log_line("could not raise the descriptor limit", "");
}

// The window check's own data folder: nothing it plays, scans or stores reaches the
// venue's. Removed when the check ends, after every store that writes there has closed.
class CheckDataDir {
 public:
  CheckDataDir() {
    std::error_code ec;
    std::string path = (std::filesystem::temp_directory_path(ec) / "vellumox-check-XXXXXX").string();
    if (!ec && ::mkdtemp(path.data())) path_ = path;
  }
  ~CheckDataDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  CheckDataDir(const CheckDataDir&) = delete;
  CheckDataDir& operator=(const CheckDataDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  raise_descriptor_limit();
  const std::vector<std::string> args(argv, argv + argc);
  const LaunchFlags flags = read_launch_flags(args);
  const auto venue_data_dir = default_data_dir();
  std::optional<CheckDataDir> check_dir;
  if (flags.check) {
    check_dir.emplace();
    if (check_dir->path().empty()) {
      log_line("error while running Vellumox: ", "the window check cannot make its temporary data folder");
      return 101;
    }
  }
  const auto data_dir = check_dir ? check_dir->path() : venue_data_dir;

  // Serve mode waits for these signals; block them before any thread starts so every
  // thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  const bool want_window = !flags.serve && platform::init_display(&argc, &argv);
  // A service that asked for the window must see it fail, not a jukebox without a screen.
  if (!want_window && flags.check) {
    log_line("error while running Vellumox: ", "the window check needs a display");
    return 101;
  }
  if (!want_window && !flags.serve && (flags.kiosk || flags.fullscreen)) {
    log_line("error while running Vellumox: ", "kiosk and full-screen mode need a display, and none was found");
    return 101;
  }
  if (!want_window) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const Asset* page = guest_assets.find("index.html");
  const Asset* logo = guest_assets.find("logo.png");
  ServerState servers(GuestAssets{page ? std::string(page->bytes()) : std::string(),
                                  logo ? std::string(logo->bytes()) : std::string()});
  servers.start_servers(data_dir);
  CreditsStore credits(data_dir / "credits.json", credits_key_from_env());
  UpdateManager updates(data_dir / "updates.json", service_address("VELLUMOX_UPDATE_URL", kDefaultUpdateUrl));
  ResumeStore resume(data_dir, !env_off("VELLUMOX_RESUME"));
  const std::string bootstrap = bootstrap_script(servers.local_base(), servers.queue_server_info(), ui_services());

  if (!want_window) {
    if (!flags.serve) log_line("no display available; serving the kiosk UI to a browser instead", "");
    NoWindow no_window;
    CommandContext commands{servers, credits, no_window, updates, resume};
    return run_serve_mode(ui_assets, serve_port_from_env(), bootstrap, commands);
  }

  platform::WindowOptions options{flags, env_size("VELLUMOX_WIDTH"), env_size("VELLUMOX_HEIGHT"),
                                  data_dir, bootstrap};
  platform::Stores stores{servers, credits, updates, resume};
  if (flags.check) return platform::run_window_check(options, stores, check_media, venue_data_dir);
  return platform::run_kiosk_window(options, stores);
}
