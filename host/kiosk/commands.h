// The named commands the kiosk UI sends the host: one table, argument decoding, and
// result encoding. What each command does lives with its store.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace vx {

class ServerState;
class CreditsStore;
class UpdateManager;
class ResumeStore;

// What differs between the kiosk window and serve mode.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // The chosen folder as UTF-8, or nothing when cancelled or unavailable.
  virtual std::optional<std::string> pick_music_folder() = 0;
  virtual Result<void> set_fullscreen(bool enabled) = 0;
  // Called only with addresses that passed check_openable_url.
  virtual Result<void> open_url(const std::string& url) = 0;
};

struct CommandContext {
  ServerState& servers;
  CreditsStore& credits;
  WindowOps& window;
  UpdateManager& updates;
  ResumeStore& resume;
};

using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;

// Worker commands may wait on the network, so transports run them off the event loop, each
// on a thread of its own; everything else runs one at a time on the event loop.
bool runs_on_worker(std::string_view name);

// Runs one command on the calling thread. Event-loop commands reply before returning; an unknown name, a
// missing argument or one of the wrong type is rejected without running the handler.
void dispatch_command(CommandContext& ctx, std::string_view name, const nlohmann::json& args,
                      const CommandReply& reply);

// The bridge's wire form, the same for every transport: a call is {"cmd": text,
// "args": object}; the reply is {"ok": result} or {"error": message}.
struct BridgeCall {
  std::string name;
  nlohmann::json args;
};
Result<BridgeCall> parse_bridge_call(std::string_view text);
std::string bridge_reply(const Result<nlohmann::ordered_json>& result);

// What open_url answers in kiosk mode, where no other application may open over the
// kiosk; the UI shows the address instead.
inline constexpr std::string_view kKeptInKiosk = "kiosk mode keeps other applications closed";

// Only web and contact addresses may leave the kiosk: a file or custom-scheme address
// from the UI must never be launched.
Result<void> check_openable_url(std::string_view url);

}  // namespace vx
