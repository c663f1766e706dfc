// Launch flags, environment switches and the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// True exactly when the variable holds "1", "on", "yes" or "true" once trimmed of
// surrounding white space and lower-cased; false when unset or not valid UTF-8.
bool env_flag(const char* name);
// The same for switching something off: "0", "off", "no" or "false".
bool env_off(const char* name);

// Window size override: an optional single "+", then decimal digits only, fitting in
// 32 unsigned bits. Anything else is ignored.
std::optional<std::uint32_t> parse_size_value(std::string_view text);
std::optional<std::uint32_t> env_size(const char* name);

struct LaunchFlags {
  bool kiosk = false;
  bool fullscreen = false;
  bool serve = false;  // no window: serve the UI to a browser on loopback
  bool check = false;  // open the web view, verify it, report and exit
};

// Every argument, the program path included, is compared whole; unknown ones are ignored.
LaunchFlags read_launch_flags(const std::vector<std::string>& args);

// VELLUMOX_DATA_DIR when set and not empty; else "vellumox" in the application-data
// location (APPDATA, then XDG_DATA_HOME, then ~/.local/share); else "vellumox" in the
// system temporary directory. Resolved afresh on every call and never created here.
std::filesystem::path default_data_dir();

// Port of the fixed serve-mode origin: VELLUMOX_SERVE_PORT when it is a valid port
// (0 lets the system choose), else 47830.
std::uint16_t serve_port_from_env();

inline constexpr std::uint16_t kDefaultServePort = 47830;

// An outside service's address: the variable's value (surrounding blanks removed) when it
// is set and not blank, else the built-in address. Operators and tests point services
// elsewhere this way.
std::string service_address(const char* variable, std::string_view builtin);

}  // namespace vx
