/*
 * Sets up GTK and runs the kiosk window until its destroy handler ends the main loop; 101 means
 * the build failed.
 */
#include "platform/linux/kiosk_window.h"
#include "util/log.h"

namespace vx::platform {

bool init_display(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

int run_kiosk_window(const WindowOptions& options, Stores& stores) {
  KioskWindow window(options, stores);
  if (!window.build()) {
    log_line("main window must build");
    return 101;
  }
  window.start_watchdog(nullptr);
  gtk_main();
  return 0;
}

}  // namespace vx::platform
