// Vellumox host: reads its flags, resolves the data directory, starts the shared stores
// and opens the kiosk window (or serves the UI to a browser when there is no display).
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app_identity.h"
#include "assets.h"
#include "credits/credits_store.h"
#include "launch.h"
#include "platform/platform.h"
#include "resume/resume_store.h"
#include "server_state.h"
#include "ui_site.h"
#include "update_manager.h"
#include "util/log.h"
#include "web_scripts.h"

namespace {

// The usual soft limit of 1,024 descriptors is a few hundred phones' worth of
// connections; the hard limit is there for the asking.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) vx::log_line("could not raise the descriptor limit", "");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx;
  raise_descriptor_limit();
  const std::vector<std::string> args(argv, argv + argc);
  const LaunchFlags flags = read_launch_flags(args);
  const auto data_dir = default_data_dir();

  // Serve mode waits for these signals; block them before any thread starts so every
  // thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  const bool want_window = !flags.serve && platform::init_display(&argc, &argv);
  if (!want_window && flags.check) {
    log_line("error while running Vellumox: ", "the window check needs a display");
    return 101;
  }
  if (!want_window) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const Asset* page = guest_assets.find("index.html");
  const Asset* logo = guest_assets.find("logo.png");
  ServerState servers(GuestAssets{page ? std::string(page->bytes()) : std::string(),
                                  logo ? std::string(logo->bytes()) : std::string()});
  servers.start_servers();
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
  if (flags.check) return platform::run_window_check(options, stores, check_media);
  return platform::run_kiosk_window(options, stores);
}
