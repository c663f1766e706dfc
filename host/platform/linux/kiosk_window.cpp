/*
 * Shows the kiosk UI in a GTK window around a WebKit view, serves its pages from built-in assets
 * over a custom scheme, and carries commands from the page to the host. build() puts scripts,
 * handlers and signals in place before it loads the entry page; later messages reach
 * on_bridge_message, which dispatches them and answers on the event loop. Window state lives in
 * share_, which the watchdog thread co-owns so that it can outlast the window object. Background
 * threads hand their GTK and WebKit calls to on_event_loop.
 */
#include "platform/linux/kiosk_window.h"

#include <libsoup/soup.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "startup/app_identity.h"
#include "startup/assets.h"
#include "kiosk/commands.h"
#include "kiosk/ui_site.h"
#include "util/log.h"
#include "kiosk/web_scripts.h"

namespace vx::platform {

using json = nlohmann::json;

namespace {

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 800;
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;
// The kiosk UI's background colour (#05070a), for the window and the view before it paints.
constexpr GdkRGBA kBackground{5 / 255.0, 7 / 255.0, 10 / 255.0, 1.0};
constexpr const char* kWindowCss = "window { background-color: #05070a; }";

std::string ui_origin_prefix() { return std::string(kUiOrigin) + "/"; }

void add_user_script(WebKitUserContentManager* content, const std::string& source) {
  // Injected at document start, so the script has run before any script of the page itself. The
  // manager takes its own reference, so ours is dropped below.
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Runs fn on the event-loop thread (at once when already there).
void on_event_loop(std::function<void()> fn) {
  // GLib's C callback carries just one pointer, so the function moves to the heap; the destroy
  // notify frees it once it has run. G_SOURCE_REMOVE keeps it from running again.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string outcome_text(const std::shared_ptr<WindowShare>& share) {
  // Closed is tested first because the full-screen flag keeps its last value after the window is
  // gone.
  if (share->closed.load()) return "Err(the window is closed)";
  return share->fullscreen.load() ? "Ok(true)" : "Ok(false)";
}

// When the window manager will not make the window full screen (or there is none),
// cover the monitor with an undecorated window instead.
void cover_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Null until the window is realized. The primary monitor is the next choice, and since a display
  // may name none, the first monitor comes last.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  gtk_window_set_decorated(window, FALSE);
  // The geometry is in desktop coordinates: a monitor to the right of a 1920-wide one starts at x
  // = 1920, so resizing alone could cover the wrong screen.
  gtk_window_move(window, area.x, area.y);
  gtk_window_resize(window, area.width, area.height);
}

}  // namespace

KioskWindow::KioskWindow(const WindowOptions& options, Stores& stores)
    : options_(options), commands_{stores.servers, stores.credits, *this, stores.updates, stores.resume} {}

KioskWindow::~KioskWindow() {
  // The watchdog may still be asleep with its own hold on the share; once this is set it skips
  // covering the monitor and logs the window as closed.
  share_->closed = true;
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

// Must run on the GTK thread before start_watchdog. On failure it returns false at once, and the
// destructor releases the context and content manager made so far.
bool KioskWindow::build() {
  // The web view keeps its local storage (all UI settings) in the data directory.
  const std::string data = (options_.data_dir / "webview").string();
  const std::string cache = (options_.data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  const std::string scheme(kUiScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &KioskWindow::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // WebKit grants a custom scheme neither property by default, so the UI's origin has to be
  // registered for both before a page loads from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  // Scripts run in the order they are added, so the bootstrap data is there before the bridge and
  // the link opener.
  add_user_script(content_, options_.bootstrap_js);
  add_user_script(content_, window_bridge_script());
  add_user_script(content_, link_opener_script());
  const std::string handler(kBridgeHandlerName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, handler.c_str(), nullptr)) {
    return false;
  }
  // The detail after "::" limits the signal to messages sent to this one handler name.
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&KioskWindow::on_bridge_message), this);

  // Songs must start without a tap.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The context, content manager and policies can be set only at construction, hence g_object_new
  // with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, "website-policies",
                                       policies, nullptr));
  g_object_unref(policies);
  if (!view_) return false;
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Goes with the autoplay policy above: either one left at a stricter value could hold back a
  // song.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&KioskWindow::on_decide_policy), this);
  // A finger resting on a control must not raise a desktop tooltip over the kiosk: the
  // titles stay in the page for assistive technology, the web view never shows them.
  g_signal_connect(view_, "query-tooltip",
                   G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                     // Returning FALSE alone would let the emission go on to the widget's own
                     // handler, which could still show the title.
                     g_signal_stop_emission_by_name(widget, "query-tooltip");
                     return FALSE;
                   }),
                   nullptr);
  // The UI's own background from the first frame: no light-grey window while it loads.
  const GdkRGBA dark = kBackground;
  webkit_web_view_set_background_color(view_, &dark);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!window_) return false;
  // The watchdog's closures read this pointer on the event loop, the same thread on which the
  // destroy handler clears it, so they find either a live window or null.
  share_->window = window_;
  gtk_window_set_title(window_, kProductName);
  gtk_window_set_role(window_, kWindowLabel);
  gtk_widget_set_name(GTK_WIDGET(window_), kWindowLabel);
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  // The minimum also holds for the size overrides: a requested width of 640 still gives 800.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The window takes over the view's floating reference, so the destructor has no view to release.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  // Added to this window's own style context, not the screen's, so the rule does not reach dialogs
  // or other windows.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&KioskWindow::on_window_state), this);
  // Clears the pointers before quitting the loop, so set_fullscreen reports a closed window
  // instead of using a dead one, and gtk_main returns to its caller.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<KioskWindow*>(self);
                     w->share_->closed = true;
                     w->share_->window = nullptr;
                     w->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  const bool any_flag = options_.flags.kiosk || options_.flags.fullscreen;
  if (any_flag) gtk_window_fullscreen(window_);  // created full screen

  apply_size_overrides();
  // Full screen is requested again because the overrides may just have asked for another size;
  // this way it is the last request made. Kiosk mode also stays above other windows.
  if (options_.flags.kiosk) {
    gtk_window_fullscreen(window_);
    gtk_window_set_keep_above(window_, TRUE);
  } else if (options_.flags.fullscreen) {
    gtk_window_fullscreen(window_);
  }

  // Loading waits until scripts, message handler and policy check are connected; the first page
  // would otherwise start without them.
  webkit_web_view_load_uri(view_, std::string(kUiEntryUrl).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return true;
}

void KioskWindow::apply_size_overrides() {
  // Sizes stay in logical pixels throughout, so a scaled display keeps its proportions.
  int w = kDefaultWidth, h = kDefaultHeight;
  if (options_.width) {
    // A width of 1920 alone gives 1920x800, as the height is read back from the window. With both
    // set, the second resize reuses the w stored below, because a resize is only a request and the
    // window may not report it yet.
    gtk_window_get_size(window_, &w, &h);
    // Clamped before the cast, since an unsigned value above G_MAXINT would turn negative as an
    // int.
    gtk_window_resize(window_, static_cast<int>(std::min<std::uint32_t>(*options_.width, G_MAXINT)), h);
    w = static_cast<int>(std::min<std::uint32_t>(*options_.width, G_MAXINT));
  }
  if (options_.height) {
    if (!options_.width) gtk_window_get_size(window_, &w, &h);
    gtk_window_resize(window_, w, static_cast<int>(std::min<std::uint32_t>(*options_.height, G_MAXINT)));
  }
}

// Without either flag it returns at once and on_done is not called. Otherwise the thread checks at
// 800 ms and then every 500 ms, repeating the request up to six times, and falls back to covering
// the monitor at about 3.8 seconds.
void KioskWindow::start_watchdog(std::function<void()> on_done) {
  if (!(options_.flags.kiosk || options_.flags.fullscreen)) return;
  // The thread captures the share, not this, so it stays valid if the window object goes first.
  auto share = share_;
  std::thread([share, on_done = std::move(on_done)] {
    using std::chrono::milliseconds;
    std::this_thread::sleep_for(milliseconds(800));
    bool done = false;
    for (int i = 0; i < 6 && !done; ++i) {
      // on_window_state sets this flag when the window manager reports the change, so it shows
      // what really happened, not what was asked.
      if (!share->closed && share->fullscreen) {
        done = true;
        break;
      }
      on_event_loop([share] {
        if (share->window) gtk_window_fullscreen(share->window);
      });
      std::this_thread::sleep_for(milliseconds(500));
    }
    // Looks once more because the loop ends without checking the effect of its sixth request.
    if (!done && !share->closed && !share->fullscreen) {
      on_event_loop([share] {
        if (share->window) cover_monitor(share->window);
      });
    }
    // Reports the full-screen state only: a window that merely covers the monitor normally still
    // logs Ok(false).
    log_line("post-map fullscreen state: ", outcome_text(share));
    if (on_done) on_event_loop(on_done);
  }).detach();
}

gboolean KioskWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<KioskWindow*>(self);
  // new_window_state holds the complete set of states, not just the changed ones, so both flags
  // can be overwritten on every event.
  w->share_->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  w->share_->above = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  return FALSE;
}

void KioskWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  UiFile file;
  if (uri && std::strncmp(uri, ui_origin_prefix().c_str(), ui_origin_prefix().size()) == 0) {
    file = ui_file(ui_assets, uri + ui_origin_prefix().size() - 1);
  } else {
    file = {404, "text/plain; charset=utf-8", "not found"};
  }
  // Copies the body, so the stream stays valid after file goes out of scope.
  GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.body.size()));
  webkit_uri_scheme_response_set_status(response, file.status, file.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  // The response takes ownership of these headers when they are set, which is why they are not
  // released with the other objects.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning TRUE tells WebKit the message is handled and that the reply is given now or later
// through the held reference.
gboolean KioskWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<KioskWindow*>(self);
  // Only the kiosk UI's own pages may run commands.
  const char* page = w->view_ ? webkit_web_view_get_uri(w->view_) : nullptr;
  const std::string prefix = ui_origin_prefix();
  if (!page || std::strncmp(page, prefix.c_str(), prefix.size()) != 0) {
    webkit_script_message_reply_return_error_message(reply, "commands are only for the kiosk UI");
    return TRUE;
  }
  std::string text;
  // A message that is not a string leaves text empty and takes the same path through the parser as
  // any other input.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    if (raw) text = raw;
    g_free(raw);
  }
  // The reply may come later from a worker thread; answer on the event loop.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  // Keeps the context alive until the answer is built, which may be after this handler has
  // returned.
  g_object_ref(js);
  // Must be called exactly once per message: it releases both references taken above, so a second
  // call would release them twice and no call would leave the page waiting.
  auto answer = [reply, js](Result<nlohmann::ordered_json> r) {
    // The reply text is made on the calling thread; only the finished string and the two held
    // pointers cross to the event loop.
    on_event_loop([reply, js, body = bridge_reply(r)] {
      JSCValue* v = jsc_value_new_string(js, body.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  auto call = parse_bridge_call(text);
  if (!call) {
    answer(make_error(call.error()));
  } else if (runs_on_worker(call->name)) {
    std::thread([ctx = &w->commands_, call = std::move(*call), answer] {
      dispatch_command(*ctx, call.name, call.args, answer);
    }).detach();
  } else {
    // Runs on the event loop itself, so the UI stands still until the command returns.
    dispatch_command(w->commands_, call->name, call->args, answer);
  }
  return TRUE;
}

gboolean KioskWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  // The kiosk never leaves its own pages and never opens windows; links for the outside
  // world go through the link opener.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    const std::string prefix = ui_origin_prefix();
    // about:blank is let through although it lies outside the UI's origin.
    const bool own = uri && (std::strncmp(uri, prefix.c_str(), prefix.size()) == 0 ||
                             std::strcmp(uri, "about:blank") == 0);
    if (!own) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default, which covers the UI's own pages and decisions
  // about responses.
  return FALSE;
}

// Success means the request was sent, not that the window changed; the outcome arrives later in
// on_window_state.
Result<void> KioskWindow::set_fullscreen(bool enabled) {
  if (!window_) return make_error("the window is closed");
  share_->ui_asked_fullscreen = enabled;
  if (enabled) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
  return {};
}

Result<void> KioskWindow::open_url(const std::string& url) {
  // With a sink set, addresses are recorded instead of opened. This comes before the kiosk rule,
  // so they are recorded in kiosk mode too.
  if (opened_sink_) {
    opened_sink_->push_back(url);
    return {};
  }
  // A browser opened over a kiosk on a public screen is a way out of the jukebox.
  if (options_.flags.kiosk) return make_error(std::string(kKeptInKiosk));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = "could not open the address";
    if (error) {
      message += ": ";
      message += error->message;
      g_error_free(error);
    }
    return make_error(message);
  }
  return {};
}

}  // namespace vx::platform
