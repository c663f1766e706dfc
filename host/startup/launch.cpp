/*
 * Turns the command line and the environment into the host's start-up settings: switches, sizes,
 * the data directory, service addresses and the serve port. Nothing is cached, so a call sees the
 * environment as it is at that moment. A value that cannot be used is not reported; the caller
 * simply gets false, an empty optional or the next default in line.
 */
#include "startup/launch.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "util/text.h"
#include "util/url.h"

namespace vx {

namespace fs = std::filesystem;

namespace {

// An unset or empty variable counts as absent.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The password database is asked only when HOME gives nothing. getpwuid returns storage that a
// later call may overwrite, so the directory is copied into a path at once.
std::optional<fs::path> home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return false;
  const std::string value = ascii_lower(trim_whitespace(v));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

// Not the negation of env_flag: an unset variable or "maybe" gives false from both, which lets a
// caller tell an explicit "off" from no choice at all.
bool env_off(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return false;
  const std::string value = ascii_lower(trim_whitespace(v));
  return value == "0" || value == "off" || value == "no" || value == "false";
}

std::optional<std::uint32_t> parse_size_value(std::string_view text) { return parse_u32(text); }

std::optional<std::uint32_t> env_size(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return parse_size_value(v);
}

LaunchFlags read_launch_flags(const std::vector<std::string>& args) {
  auto has = [&](std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  LaunchFlags f;
  // Either source can switch these two on; no environment value undoes a flag given on the command
  // line.
  f.kiosk = has("--kiosk") || env_flag("VELLUMOX_KIOSK");
  f.fullscreen = has("--fullscreen") || env_flag("VELLUMOX_FULLSCREEN");
  f.serve = has("--serve");
  f.check = has("--check");
  return f;
}

fs::path default_data_dir() {
  if (auto dir = env_text("VELLUMOX_DATA_DIR")) return fs::path(*dir);
  if (auto appdata = env_text("APPDATA")) return fs::path(*appdata) / "vellumox";
  // A relative XDG_DATA_HOME is invalid by the XDG rules and is skipped.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "vellumox";
  }
  if (auto home = home_dir()) return *home / ".local" / "share" / "vellumox";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "vellumox";
}

std::string service_address(const char* variable, std::string_view builtin) {
  if (auto v = env_text(variable)) {
    const std::string_view trimmed = trim_whitespace(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(builtin);
}

std::uint16_t serve_port_from_env() {
  const char* v = std::getenv("VELLUMOX_SERVE_PORT");
  if (!v) return kDefaultServePort;
  auto port = parse_size_value(v);
  // The range check has to precede the narrowing cast, which would turn 65536 into 0.
  if (!port || *port > 65535) return kDefaultServePort;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace vx
