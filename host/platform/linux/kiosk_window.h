// The GTK window with its WebKit web view, the UI's custom scheme, the command bridge and
// the full-screen rules.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiosk/commands.h"
#include "platform/platform.h"

namespace vx::platform {

// State the full-screen watchdog shares with the window; safe to read from any thread.
struct WindowShare {
  std::atomic<bool> fullscreen{false};
  std::atomic<bool> above{false};
  std::atomic<bool> closed{false};
  // The UI's last full-screen request (its start-fullscreen setting, Escape, F11).
  std::atomic<bool> ui_asked_fullscreen{false};
  GtkWindow* window = nullptr;  // touched on the event-loop thread only
};

class KioskWindow : public WindowOps {
 public:
  KioskWindow(const WindowOptions& options, Stores& stores);
  ~KioskWindow() override;

  // Builds the window and starts loading the UI; false when the window cannot be built.
  bool build();
  // Starts the watchdog when a full-screen flag is set; on_done runs on the event loop
  // after its log line.
  void start_watchdog(std::function<void()> on_done);

  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }
  const std::shared_ptr<WindowShare>& share() const { return share_; }
  WebKitWebContext* context() const { return context_; }

  // In check mode links are recorded here instead of being handed to the system.
  void record_opened_links(std::vector<std::string>* sink) { opened_sink_ = sink; }

  std::optional<std::string> pick_music_folder() override;
  Result<void> set_fullscreen(bool enabled) override;
  Result<void> open_url(const std::string& url) override;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  void apply_size_overrides();

  const WindowOptions& options_;
  CommandContext commands_;
  std::shared_ptr<WindowShare> share_ = std::make_shared<WindowShare>();
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::vector<std::string>* opened_sink_ = nullptr;
};

}  // namespace vx::platform
