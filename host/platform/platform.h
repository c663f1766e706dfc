// What the host needs from the operating system's window toolkit. The rest of the host
// stays free of platform calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "startup/assets.h"
#include "startup/launch.h"

namespace vx {

class ServerState;
class CreditsStore;
class UpdateManager;
class ResumeStore;

namespace platform {

// Initialises the toolkit; false when there is no display to open a window on.
bool init_display(int* argc, char*** argv);

struct WindowOptions {
  LaunchFlags flags;
  std::optional<std::uint32_t> width;   // VELLUMOX_WIDTH
  std::optional<std::uint32_t> height;  // VELLUMOX_HEIGHT
  std::filesystem::path data_dir;
  std::string bootstrap_js;
};

struct Stores {
  ServerState& servers;
  CreditsStore& credits;
  UpdateManager& updates;
  ResumeStore& resume;
};

// Opens the kiosk window and runs the event loop until it closes; returns the exit status.
int run_kiosk_window(const WindowOptions& options, Stores& stores);

// Opens the same window, verifies the web view (bootstrap values, bridge, persistent
// storage, link opener, audio playback of check_media, window state), prints a report on
// standard output and returns 0 when everything passed.
int run_window_check(const WindowOptions& options, Stores& stores, const AssetTable& media,
                     const std::filesystem::path& venue_data_dir);

}  // namespace platform
}  // namespace vx
