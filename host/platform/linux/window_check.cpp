// Verifies that the real web view can run the kiosk: a new kiosk PC runs this once.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gst/gst.h>

#include "platform/linux/kiosk_window.h"
#include "startup/server_state.h"
#include "util/http_server.h"
#include "util/log.h"

namespace vx::platform {

using json = nlohmann::json;

namespace {

// Each name is used twice: as the extension of the sample the page plays, tone.mp3 and so on, and
// as the key its result is read back under. A new format therefore needs a tone asset with that
// extension too.
constexpr const char* kFormats[] = {"mp3", "flac", "ogg", "m4a"};
// Limits the whole check, from start() to the verdict, not one step. The page script has shorter
// waits of its own, such as 15 s for each audio sample.
constexpr guint kCheckTimeoutSeconds = 90;
constexpr guint kFrameSampleMs = 15;
// Compared with the largest of a pixel's red, green and blue values, each 0 to 255. The UI's own
// background #05070a counts as 10 and stays well under the limit, while a white engine page counts
// as 255.
constexpr int kDarkest = 48;
// evaluate() compares this text exactly with what the window recorded, so it must be written in
// the form the web view reports after parsing the address.
constexpr const char* kLinkOut = "https://example.com/vx-link-check";
// Clicked the same way as kLinkOut but must not turn up in the recorded links: a page must not get
// the system to open local files.
constexpr const char* kLinkKept = "file:///vx-link-check";

// Runs inside the page once the UI has loaded. Returns the findings as JSON text.
constexpr const char* kCheckScript = R"JS(
const report = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 100 && !document.querySelector('#root > *'); i++) await sleep(50);
report.uiRendered = !!document.querySelector('#root > *');
report.localBase = window.__VX_LOCAL_BASE__;
report.native = window.__VX_NATIVE__;
report.queueInfo = JSON.stringify(window.__VX_QUEUE_INFO__);
try { eval('1'); report.evalBlocked = false; } catch (e) { report.evalBlocked = true; }
try {
  report.version = await window.__VX_BRIDGE__.invoke('app_version', {});
  const credits = await window.__VX_BRIDGE__.invoke('credits_get_state', {});
  report.creditsShape = Object.keys(credits).join(',');
} catch (e) { report.bridgeError = String(e); }
try {
  await window.__VX_BRIDGE__.invoke('no_such_command', {});
  report.unknownRejected = '';
} catch (e) { report.unknownRejected = String(e); }
if (window.__VX_LOCAL_BASE__) {
  try {
    const r = await fetch(window.__VX_LOCAL_BASE__ + '/ping');
    report.localPing = JSON.stringify(await r.json());
  } catch (e) { report.localPing = 'failed: ' + String(e); }
}
const key = 'vx:check.lastRun';
try {
  localStorage.setItem(key, runId);
  report.storageReadBack = localStorage.getItem(key) === runId;
} catch (e) { report.storageError = String(e); }
// The shell after a local sign-in to an empty folder, typed with key events as a physical
// keyboard would: its top bar with the library tabs. The operator's stored source is put back.
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim().startsWith(text));
const press = (key) => window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
const storedLocal = localStorage.getItem('vx:local');
const localChoice = byText('[role=radio]', 'Local Library');
report.signInShown = !!localChoice;
if (localChoice) {
  localChoice.click();
  await sleep(100);
  const folderField = document.querySelector('[role=textbox][aria-label="Music folder on this device"]');
  if (folderField) {
    folderField.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, isPrimary: true, button: 0, pointerType: 'mouse' }));
    await sleep(50);
    press('End');
    let typedBefore = '';
    try { typedBefore = JSON.parse(storedLocal || '{}').path || ''; } catch (e) {}
    for (let i = 0; i <= typedBefore.length; i++) press('Backspace');
    for (const ch of musicFolder) press(ch);
    await sleep(50);
  }
  const start = byText('button', 'Start Listening');
  if (start) start.click();
}
for (let i = 0; i < 200 && !document.querySelector('nav[aria-label="Library"]'); i++) await sleep(100);
if (storedLocal === null) localStorage.removeItem('vx:local'); else localStorage.setItem('vx:local', storedLocal);
const tabs = document.querySelector('nav[aria-label="Library"]');
report.topBarTabs = tabs ? tabs.querySelectorAll('button').length : -1;
// What a guest does next: Albums, the scanned album, Play Now, and the song plays through the
// player to its end with its title in the player bar.
report.player = await (async () => {
  const waitFor = async (find, ms) => {
    for (let i = 0; i < ms / 50; i++) { const e = find(); if (e) return e; await sleep(50); }
    return null;
  };
  const tab = tabs && [...tabs.querySelectorAll('button')].find((b) => b.title === 'Albums');
  if (!tab) return { ok: false, why: 'no Albums tab' };
  // The player empties its element once the queue has played out: its end is heard as it comes.
  let element = null;
  let ended = null;
  let position = 0;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (element !== this) {
      element = this;
      this.addEventListener('timeupdate', () => { position = Math.max(position, this.currentTime); });
      this.addEventListener('ended', () => { ended = this.currentTime; });
    }
    return play.call(this);
  };
  try {
    const at = tab.getBoundingClientRect();
    const pointer = { bubbles: true, isPrimary: true, pointerId: 1, button: 0, pointerType: 'touch', clientX: at.x + 5, clientY: at.y + 5 };
    tab.dispatchEvent(new PointerEvent('pointerdown', pointer));
    tab.dispatchEvent(new PointerEvent('pointerup', pointer));
    const card = await waitFor(() => document.querySelector('section[data-view="albums"]:not([hidden]) button:has(> span ~ span ~ span)'), 10000);
    if (!card) return { ok: false, why: 'the Albums tab listed no album' };
    await sleep(400); // past the guard against a tap landing twice
    card.click();
    const playNow = await waitFor(() => { const b = byText('section[data-view="album-detail"]:not([hidden]) button', 'Play Now'); return b && !b.disabled ? b : null; }, 10000);
    if (!playNow) return { ok: false, why: 'the album did not open with its songs' };
    const title = (document.querySelector('section[data-view="album-detail"] li span span') || {}).textContent || '';
    await sleep(400);
    playNow.click();
    const bar = () => (document.querySelector('footer[aria-label="Now playing"]') || {}).textContent || '';
    let barShowed = false;
    for (let i = 0; i < 300 && ended === null; i++) {
      barShowed = barShowed || (title !== '' && bar().includes(title));
      await sleep(50);
    }
    if (!element) return { ok: false, why: 'Play Now started no audio' };
    if (ended === null) return { ok: false, why: 'no end of playback within 15 s (reached ' + position.toFixed(2) + ' s' + (element.error ? ', media error ' + element.error.code : '') + ')' };
    if (!barShowed) return { ok: false, why: 'the player bar never showed "' + title + '" (it read "' + bar() + '")' };
    const seconds = Math.max(position, ended);
    if (seconds < 0.3) return { ok: false, why: 'ended after only ' + seconds.toFixed(2) + ' s of a 0.6 s song' };
    return { ok: true, title, seconds };
  } finally {
    HTMLMediaElement.prototype.play = play;
  }
})();
for (const href of [linkOut, linkKept]) {
  const a = document.createElement('a');
  a.href = href; a.target = '_blank'; a.textContent = 'link';
  document.body.appendChild(a); a.click(); a.remove();
}
await sleep(300);
report.audio = {};
for (const ext of formats.split(',')) {
  report.audio[ext] = await new Promise((resolve) => {
    const a = new Audio();
    a.volume = 0.2;
    const done = (r) => { clearTimeout(timer); a.pause(); a.removeAttribute('src'); a.load(); resolve(r); };
    const timer = setTimeout(() => done({ ok: false, why: 'no end of playback within 15 s (position ' + a.currentTime.toFixed(2) + ' s)' }), 15000);
    a.addEventListener('ended', () => done({ ok: true, seconds: a.currentTime }));
    a.addEventListener('error', () => done({ ok: false, why: 'media error ' + (a.error ? a.error.code + ' ' + a.error.message : '') }));
    a.src = mediaBase + '/tone.' + ext;
    a.play().catch((e) => done({ ok: false, why: 'play() refused: ' + e.name + ': ' + e.message }));
  });
}
// The guest link from this page: its state post (a preflighted request from this origin)
// and a take of guests' songs.
try {
  const base = window.__VX_QUEUE_INFO__ && window.__VX_QUEUE_INFO__.baseUrl;
  if (base) {
    const posted = await fetch(base + '/api/state', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ items: [], playing: false }) });
    report.guestState = posted.status;
    const taken = await (await fetch(base + '/api/pending?ack=0')).json();
    report.guestPending = Array.isArray(taken.songs) && typeof taken.epoch === 'string';
  }
} catch (e) { report.guestError = String(e); }
// The screensaver's live spectrum of a song from the local library: where the engine cannot
// capture an element as a stream, the element is routed through one audio source to the
// speakers and an analyser beside them.
report.spectrum = await (async () => {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return { ok: false, why: 'no AudioContext' };
  let song = null;
  for (let i = 0; i < 100 && !song && window.__VX_LOCAL_BASE__; i++) {
    try {
      const lib = await (await fetch(window.__VX_LOCAL_BASE__ + '/library')).json();
      if (!lib.scanning && lib.songs.length > 0) song = lib.songs[0].id;
    } catch (e) {}
    if (!song) await sleep(100);
  }
  if (!song) return { ok: false, why: 'the check folder was not scanned into the local library' };
  const a = new Audio();
  a.crossOrigin = 'anonymous';
  a.loop = true;
  a.volume = 0.2;
  a.src = window.__VX_LOCAL_BASE__ + '/stream?id=' + song;
  const capture = typeof a.captureStream === 'function';
  let ctx;
  try {
    ctx = new Ctx();
    const source = ctx.createMediaElementSource(a);
    source.connect(ctx.destination);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 2048;
    source.connect(analyser);
    if (ctx.state === 'suspended') await ctx.resume();
    await a.play();
    const data = new Uint8Array(analyser.frequencyBinCount);
    let level = 0;
    for (let i = 0; i < 60 && !(level > 0 && a.currentTime > 0.3); i++) {
      await sleep(75);
      analyser.getByteFrequencyData(data);
      level = Math.max(level, data.reduce((sum, v) => sum + v, 0));
    }
    return { ok: level > 0, level, capture, position: a.currentTime, why: 'silent: the analyser read only zeros (context ' + ctx.state + ', element at ' + a.currentTime.toFixed(2) + ' s, ready state ' + a.readyState + (a.error ? ', media error ' + a.error.code : '') + ')' };
  } catch (e) {
    return { ok: false, why: String(e), capture };
  } finally {
    a.pause();
    if (ctx) ctx.close();
  }
})();
await sleep(1000);
return JSON.stringify(report);
)JS";

// The sink GStreamer, and so the web view, would play through: empty when it finds no
// device and falls back to one that discards the sound.
std::string audio_output_sink() {
  // gst_init_check reports a failure to the caller, where plain gst_init would end the process. A
  // machine without working GStreamer thus gets a failed "audio output" row and the other rows
  // still appear.
  if (!gst_init_check(nullptr, nullptr, nullptr)) return {};
  GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr);
  if (!sink) return {};
  std::string chosen;
  // autoaudiosink picks the first device that opens on the way to READY.
  if (gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
    // autoaudiosink is a bin, and the sink it settled on is its child. The child's factory name,
    // for example "pulsesink", tells a real device from the silent fallback.
    GstIterator* children = gst_bin_iterate_elements(GST_BIN(sink));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
      GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
      if (factory) chosen = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      // The same GValue is handed to the iterator on each turn, so the element it holds is
      // released here before the next one is stored.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(children);
  }
  // GStreamer requires an element to be back in the NULL state before its last reference goes.
  // This also closes the device that the READY step opened.
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(sink);
  // Both names belong to sinks that swallow the sound. They become the empty string, the same
  // answer as when no sink was found, so the caller has one value to test.
  return chosen == "fakesink" || chosen == "fakeaudiosink" ? std::string() : chosen;
}

// Whether the venue's data folder (or, before the first run, the folder it will be made
// in) takes a new file; the probe is removed at once.
std::string data_folder_problem(const std::filesystem::path& folder) {
  // Returns the problem as text, empty when there is none. The error_code overloads keep a missing
  // or unreadable path from throwing.
  std::error_code ec;
  // Climbs to the nearest folder that exists: with /srv/a/b wanted and only /srv present, the
  // probe goes into /srv. The climb ends at the root, whose parent is itself, or at a relative
  // name without a parent.
  std::filesystem::path at = folder;
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  // Catches a plain file standing where the folder, or one of its parents, has to be.
  if (!std::filesystem::is_directory(at, ec)) return at.string() + " is not a folder";
  // Not const, because mkstemp writes the unique name it picked over the six X characters. The
  // later unlink relies on that changed text to remove the right file.
  std::string probe = (at / ".vellumox-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  // errno is read at once, before any other call can replace the reason mkstemp left there.
  if (fd < 0) return at.string() + " cannot be written: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// One row of the printed result: a label, its verdict and the text explaining it. A single row
// with ok false fails the whole check.
struct Line {
  std::string what;
  bool ok;
  std::string detail;
};

// Runs one check from start() to the verdict. The finished page load starts the script, whose JSON
// report on_script_done keeps; the window's watchdog may end before or after that. Both paths, and
// the overall timeout, meet in maybe_finish(), which prints the rows once and destroys the window.
// The callbacks hold a raw pointer to this object, so it cannot be copied and must outlive the
// event loop's run.
class WindowCheck {
 public:
  // window, options and stores are kept as references and must outlive the check. media is read
  // only here, to copy out the one song.
  WindowCheck(KioskWindow& window, const WindowOptions& options, Stores& stores, const AssetTable& media,
              std::string media_base, std::string audio_sink, std::filesystem::path venue_data_dir)
      : window_(window),
        options_(options),
        stores_(stores),
        media_base_(std::move(media_base)),
        audio_sink_(std::move(audio_sink)),
        venue_data_dir_(std::move(venue_data_dir)) {
    // The shell's sign-in scans a folder: one of its own holding one short song keeps the
    // check quick and gives the spectrum check a song from the local library.
    if (gchar* dir = g_dir_make_tmp("vellumox-check-XXXXXX", nullptr)) {
      // Stays empty when no temporary folder could be made. The destructor then has nothing to
      // remove, and the page is given an empty folder name to type.
      music_folder_ = dir;
      g_free(dir);
      if (const Asset* tone = media.find("tone.mp3")) {
        // song_ is set only while a complete file is thought to be there: a failed write clears it
        // again, so the destructor does not try to remove it.
        song_ = music_folder_ + "/check.mp3";
        const std::string_view bytes = tone->bytes();
        if (!g_file_set_contents(song_.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) song_.clear();
      }
    }
  }
  // The song goes first because g_rmdir removes only an empty folder. Anything else left in the
  // folder would keep it on disk.
  ~WindowCheck() {
    // Needed when the event loop ended before the page loaded. After a normal stop the id is
    // already 0, because on_frame_sample clears it, and a source is not removed twice.
    if (frame_watch_) g_source_remove(frame_watch_);
    if (!song_.empty()) g_remove(song_.c_str());
    if (!music_folder_.empty()) g_rmdir(music_folder_.c_str());
  }
  WindowCheck(const WindowCheck&) = delete;
  WindowCheck& operator=(const WindowCheck&) = delete;

  // Call once, after the window was built, since it needs the view, and before the event loop
  // runs. The link recorder and the load handler are then in place before the page's finished
  // event is handled.
  void start() {
    window_.record_opened_links(&opened_);
    g_signal_connect(window_.view(), "load-changed", G_CALLBACK(&WindowCheck::on_load_changed), this);
    // Mirrors the condition under which the window starts its watchdog. Without either flag no
    // watchdog result is due, and waiting for one would hold the verdict back until the timeout.
    // It is set before the call so that the callback's false is not overwritten.
    watchdog_pending_ = options_.flags.kiosk || options_.flags.fullscreen;
    window_.start_watchdog([this] {
      watchdog_pending_ = false;
      maybe_finish();
    });
    g_timeout_add_seconds(kCheckTimeoutSeconds, &WindowCheck::on_timeout, this);
    // The id is kept so that the destructor can stop the sampling if it is still running.
    frame_watch_ = g_timeout_add(kFrameSampleMs, &WindowCheck::on_frame_sample, this);
  }

  int status() const { return status_; }

 private:
  // What the window shows while the UI loads, read back from the display: the centre of
  // the window, sampled until the page has loaded.
  static gboolean on_frame_sample(gpointer self) {
    // GLib passes back the pointer given at registration. Being a static member, the callback can
    // still reach the private fields through it.
    auto* check = static_cast<WindowCheck*>(self);
    // Sampling ends with the page load, since from then on the pixels belong to the UI and say
    // nothing about the engine's own first frames.
    GtkWindow* w = check->window_.window();
    if (!w || check->script_started_) {
      // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten at the same moment.
      check->frame_watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // Before the window is realised and mapped there is nothing on screen to read. Such a turn is
    // not counted, and the timer tries again.
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w))) return G_SOURCE_CONTINUE;
    const int x = gdk_window_get_width(gdk) / 2, y = gdk_window_get_height(gdk) / 2;
    // A null pixbuf means the read failed and also goes uncounted. If no read ever succeeds,
    // frame_samples_ stays 0 and the "first frames" row fails instead of passing unseen.
    if (GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1)) {
      const guchar* p = gdk_pixbuf_read_pixels(pixel);
      // The strongest channel decides, so a saturated colour is noticed as well as white: #ff0000
      // counts as 255, though its average is only 85.
      const int brightness = std::max({p[0], p[1], p[2]});
      // Keeps the brightest look, so one light flash among many dark samples still fails the row.
      // The first sample is taken whatever its value, because pure black would not exceed the
      // starting 0 and would leave the colour empty.
      if (check->frame_samples_ == 0 || brightness > check->frame_brightest_) {
        check->frame_brightest_ = brightness;
        // Exactly enough for the hash sign, six hex digits and the closing zero byte.
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%02x%02x%02x", p[0], p[1], p[2]);
        check->frame_colour_ = hex;
      }
      ++check->frame_samples_;
      g_object_unref(pixel);
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* check = static_cast<WindowCheck*>(self);
    // A load reports several stages, and the finished stage can come again if the page loads anew.
    // The flag lets the script run once only; a second run would repeat its clicks and spoil the
    // link count.
    if (event != WEBKIT_LOAD_FINISHED || check->script_started_) return;
    check->script_started_ = true;
    // The keys added below become variables inside the script, so each must match the name used
    // there, such as mediaBase or runId. The builder takes over every new string variant, which is
    // why none is released here.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "mediaBase", g_variant_new_string(check->media_base_.c_str()));
    // Seconds since the epoch plus the process id, for example "1700000000-4321". A value left in
    // local storage by an earlier run cannot be mistaken for the one this run stores.
    const std::string run_id = std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid());
    g_variant_builder_add(&args, "{sv}", "runId", g_variant_new_string(run_id.c_str()));
    g_variant_builder_add(&args, "{sv}", "linkOut", g_variant_new_string(kLinkOut));
    g_variant_builder_add(&args, "{sv}", "linkKept", g_variant_new_string(kLinkKept));
    g_variant_builder_add(&args, "{sv}", "musicFolder", g_variant_new_string(check->music_folder_.c_str()));
    std::string formats;
    // Builds "mp3,flac,ogg,m4a"; the script splits it at the commas, so a format name must not
    // contain one.
    for (const char* f : kFormats) formats += (formats.empty() ? "" : ",") + std::string(f);
    g_variant_builder_add(&args, "{sv}", "formats", g_variant_new_string(formats.c_str()));
    // The script is the body of an async function, which is what lets it use await and return at
    // its top level. The callback comes once the returned promise has settled; -1 means the text
    // ends at its zero byte.
    webkit_web_view_call_async_javascript_function(view, kCheckScript, -1, g_variant_builder_end(&args),
                                                   nullptr, nullptr, nullptr, &WindowCheck::on_script_done,
                                                   check);
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer self) {
    auto* check = static_cast<WindowCheck*>(self);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // No value means the script threw, its promise was rejected or the call itself failed. The
    // message is copied before the GError is freed.
    if (!value) {
      check->script_error_ = error ? error->message : "unknown error";
      if (error) g_error_free(error);
    } else {
      char* text = jsc_value_to_string(value);
      // The last argument turns exceptions off: broken text gives a discarded value instead of a
      // throw through GLib's C code. That value is not an object, so evaluate() reports it as a
      // missing report.
      check->report_ = json::parse(text ? text : "", nullptr, false);
      g_free(text);
      g_object_unref(value);
    }
    // Set after failure as well as success, as the verdict waits for the script to end and not for
    // it to succeed.
    check->script_done_ = true;
    check->maybe_finish();
  }

  static gboolean on_timeout(gpointer self) {
    auto* check = static_cast<WindowCheck*>(self);
    if (!check->finished_) {
      // A script that has already ended keeps its result. In that case only the watchdog was late,
      // and the rows are still worked out from the report, with the window row showing the state
      // reached so far.
      check->script_error_ = check->script_done_ ? check->script_error_ : "the check did not finish in time";
      check->script_done_ = true;
      // Both waiting conditions are lifted so that maybe_finish() cannot turn back; otherwise a
      // stuck page or watchdog would keep the program running.
      check->watchdog_pending_ = false;
      check->maybe_finish();
    }
    return G_SOURCE_REMOVE;
  }

  // Called after each event that could be the last one awaited. It returns until the script and
  // the watchdog are both done, and finished_ keeps a late callback from printing a second result.
  void maybe_finish() {
    if (finished_ || !script_done_ || watchdog_pending_) return;
    finished_ = true;
    const std::vector<Line> lines = evaluate();
    bool all_ok = true;
    std::printf("Vellumox window check\n");
    for (const auto& l : lines) {
      // Labels are padded to 16 characters and "ok" to the width of "FAILED", which keeps the
      // details in one column.
      std::printf("  %-16s %s  %s\n", l.what.c_str(), l.ok ? "ok    " : "FAILED", l.detail.c_str());
      all_ok = all_ok && l.ok;
    }
    std::printf("%s\n", all_ok ? "check passed" : "check FAILED");
    std::fflush(stdout);
    // Stored before the window is destroyed, because run_window_check reads it as soon as the
    // event loop has returned.
    status_ = all_ok ? 0 : 1;
    // Closing the view lets the web process write local storage out before exit.
    if (GtkWindow* w = window_.window()) gtk_widget_destroy(GTK_WIDGET(w));
  }

  // Turns the page's report and the host's own observations into rows. It changes nothing, but it
  // does look at live state: the servers, the window and the data folder are read at this moment.
  std::vector<Line> evaluate() const {
    std::vector<Line> out;
    // Without a report every finding would read as false, so one row with the cause replaces a
    // long list of misleading failures.
    if (!script_error_.empty() || !report_.is_object()) {
      out.push_back({"page script", false, script_error_.empty() ? "no report from the page" : script_error_});
      return out;
    }
    const json& r = report_;
    // These helpers treat a missing key or a wrong type as empty or false. A step the script never
    // reached therefore fails its row. contains() must come first, since indexing a const json
    // object with an absent key is undefined.
    auto str = [&](const char* k) { return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : std::string(); };
    auto flag = [&](const char* k) { return r.contains(k) && r[k].is_boolean() && r[k].get<bool>(); };

    out.push_back({"kiosk UI", flag("uiRendered"), flag("uiRendered") ? "rendered" : "the UI did not render"});
    {
      // The UI's background is #05070a; anything much brighter is the engine's own.
      const bool dark = frame_samples_ > 0 && frame_brightest_ < kDarkest;
      out.push_back({"first frames", dark,
                     frame_samples_ == 0 ? "the window was never seen before the UI loaded"
                     : dark ? "dark from the first frame (" + std::to_string(frame_samples_) + " looks before the UI loaded)"
                            : "a light window (" + frame_colour_ + ") showed before the UI loaded"});
    }

    // The page's values are compared with what the host's servers say now, so the row proves that
    // the bootstrap reached the page unchanged.
    const std::string expected_base = stores_.servers.local_base();
    // The guest addresses follow the network, which may change during the check; the
    // server's own address may not.
    const json queue_info = json::parse(str("queueInfo"), nullptr, false);
    // The page sent its queue info as text inside the report, hence the second parse. When the
    // page has none, the text is empty, the parse is discarded and is_object() stops the test
    // before value(), which would throw on it.
    const json expected_queue = to_json(stores_.servers.queue_server_info());
    const bool queue_ok = queue_info.is_object() && queue_info.value("baseUrl", json()) == expected_queue.value("baseUrl", json()) &&
                          queue_info.contains("urls") && queue_info["urls"].is_array();
    // A missing localBase reads as null, which does not equal an empty string. Even with no local
    // address the page must have been given the empty text.
    const bool boot_ok = r.value("localBase", json()) == json(expected_base) && flag("native") && queue_ok;
    out.push_back({"bootstrap", boot_ok,
                   "local base \"" + str("localBase") + "\", queue info " + str("queueInfo")});

    // With no local address the page skips its ping, so no row is added and its absence does not
    // count as a failure.
    if (!expected_base.empty()) {
      // The page parsed the answer and wrote it out again, so spacing in the server's reply does
      // not matter, but one extra member would fail this.
      const bool ping_ok = str("localPing") == R"({"ok":true})";
      out.push_back({"local library", ping_ok, ping_ok ? "answers at " + expected_base : str("localPing")});
    }

    out.push_back({"content policy", flag("evalBlocked"),
                   flag("evalBlocked") ? "enforced (eval blocked)" : "NOT enforced: eval ran"});

    // The version must match exactly, so this text has to change together with the app's version.
    // The credit fields are joined in the order the bridge sent them; reordering them fails the
    // row just as dropping one does.
    const bool bridge_ok = str("version") == "3.0.135" && str("creditsShape") == "coins,bank,songs,integrity" &&
                           str("unknownRejected").find("unknown command") != std::string::npos;
    out.push_back({"command bridge", bridge_ok,
                   bridge_ok ? "app_version \"" + str("version") + "\", credits state read, unknown command refused"
                             : "version \"" + str("version") + "\" " + str("bridgeError") + " " +
                                   str("unknownRejected")});

    const bool storage_ok = flag("storageReadBack");
    std::string storage_detail;
    if (!storage_ok) {
      storage_detail = "local storage unusable " + str("storageError");
    } else {
      storage_detail = "a value stored and read back";
    }
    out.push_back({"local storage", storage_ok, storage_detail});

    // Probed by the host, not the page. The folder is the venue's real one, which is passed in
    // separately from the stores this check runs on.
    const std::string folder_problem = data_folder_problem(venue_data_dir_);
    out.push_back({"data folder", folder_problem.empty(),
                   folder_problem.empty() ? venue_data_dir_.string() + " can be written; the check kept its own data in a temporary folder"
                                          : folder_problem});

    // The script sends -1 when the library bar never appeared. A bar without buttons gives 0, and
    // neither is accepted.
    const int tabs = r.value("topBarTabs", -1);
    out.push_back({"kiosk shell", flag("signInShown") && tabs > 0,
                   !flag("signInShown") ? "no sign-in screen"
                   : tabs > 0           ? "top bar with " + std::to_string(tabs) + " tabs after a local sign-in"
                                        : "no top bar after a local sign-in"});

    {
      const json p = r.contains("player") && r["player"].is_object() ? r["player"] : json();
      // is_object() guards value(), which throws on the null used when the page sent no player
      // result.
      const bool ok = p.is_object() && p.value("ok", false);
      // Song titles and page messages have no fixed length; snprintf cuts them to 255 characters
      // and the row stays usable.
      char detail[256];
      if (ok) {
        std::snprintf(detail, sizeof detail, "\"%s\" from the album played to its end (%.2f s), shown in the player bar",
                      p.value("title", std::string()).c_str(), p.value("seconds", 0.0));
      } else {
        std::snprintf(detail, sizeof detail, "%s", p.is_object() ? p.value("why", std::string("failed")).c_str() : "not tried");
      }
      out.push_back({"player", ok, detail});
    }

    // The page clicks both links, so exactly one entry is right. Two entries mean the file link
    // got out or the web link was handed over twice; none means the opener was not reached.
    const bool links_ok = opened_.size() == 1 && opened_[0] == kLinkOut;
    std::string opened_list;
    for (const auto& u : opened_) opened_list += (opened_list.empty() ? "" : ", ") + u;
    out.push_back({"link opener", links_ok,
                   links_ok ? "web link handed to the system, file link left to the web view"
                            : "handed to the system: [" + opened_list + "]"});

    for (const char* f : kFormats) {
      // Each format is judged alone, so one missing decoder fails its own row and leaves the
      // others readable. A format with no entry reads as null and is shown as "not tried".
      const json a = r.contains("audio") && r["audio"].contains(f) ? r["audio"][f] : json();
      const bool ok = a.is_object() && a.value("ok", false);
      char detail[160];
      if (ok) {
        std::snprintf(detail, sizeof detail, "played to the end (%.2f s)", a.value("seconds", 0.0));
      } else {
        std::snprintf(detail, sizeof detail, "%s", a.is_object() ? a.value("why", std::string("failed")).c_str() : "not tried");
      }
      out.push_back({std::string("audio ") + f, ok, detail});
    }
    // The audio rows can pass without a real device, because a fake sink also plays a song to its
    // end. This row is what catches a silent machine.
    out.push_back({"audio output", !audio_sink_.empty(),
                   audio_sink_.empty() ? "no sound device found: songs would play in silence (GStreamer fell back to a fake sink)"
                                       : "plays through " + audio_sink_});

    {
      // Both halves are required: the post must answer 200 and the take must return a song list
      // with a text epoch. A status of 0 in the detail means no answer to the post was recorded.
      const bool ok = r.value("guestState", 0) == 200 && flag("guestPending");
      out.push_back({"guest link", ok,
                     ok ? "state posted and guests' songs taken from this page"
                        : "state post answered " + std::to_string(r.value("guestState", 0)) + " " + str("guestError")});
    }
    {
      const json sp = r.contains("spectrum") && r["spectrum"].is_object() ? r["spectrum"] : json();
      const bool ok = sp.is_object() && sp.value("ok", false);
      // Told for information only; whether the engine offers stream capture does not affect the
      // verdict.
      const std::string capture = sp.is_object() && sp.value("capture", false) ? "stream capture offered too" : "no stream capture";
      std::string detail;
      if (ok) {
        detail = "analyser reads levels (" + std::to_string(sp.value("level", 0)) + ") from a playing local song through its element source; " + capture;
      } else {
        detail = sp.is_object() ? sp.value("why", std::string("silent: the analyser read only zeros")) : "not tried";
      }
      out.push_back({"live spectrum", ok, detail});
    }

    // Both values are atomics in the share, copied once here so that the verdict and its text
    // describe the same moment.
    const bool full = window_.share()->fullscreen;
    const bool above = window_.share()->above;
    // Tested first, so with both flags set the stricter kiosk rule applies: full screen and above
    // other windows.
    if (options_.flags.kiosk) {
      out.push_back({"window", full && above,
                     std::string(full ? "full screen" : "NOT full screen") + ", " +
                         (above ? "always on top" : "NOT always on top")});
    } else if (options_.flags.fullscreen) {
      // Full screen alone must not keep the window on top, so being above others is a failure here
      // although kiosk mode demands it.
      out.push_back({"window", full && !above,
                     std::string(full ? "full screen" : "NOT full screen") + ", " +
                         (above ? "unexpectedly always on top" : "not always on top")});
    } else {
      // The size is only shown, never judged, and reads 0x0 when the window is already gone.
      int w = 0, h = 0;
      if (window_.window()) gtk_window_get_size(window_.window(), &w, &h);
      // Without flags the UI may ask for full screen itself (its start-fullscreen setting).
      const bool asked = window_.share()->ui_asked_fullscreen;
      // Windowed passes, and full screen passes only if the UI asked for it. Full screen with no
      // such request fails.
      out.push_back({"window", !full || asked,
                     std::to_string(w) + "x" + std::to_string(h) +
                         (!full ? ", windowed" : asked ? ", full screen as the UI asked" : ", unexpectedly full screen")});
    }
    return out;
  }

  KioskWindow& window_;
  const WindowOptions& options_;
  Stores& stores_;
  std::string media_base_;
  std::string audio_sink_;
  std::filesystem::path venue_data_dir_;
  std::string music_folder_;
  std::string song_;
  // The window adds to this list through the pointer given in start(), as the page clicks its
  // links.
  std::vector<std::string> opened_;
  bool script_started_ = false;
  guint frame_watch_ = 0;
  int frame_samples_ = 0;
  int frame_brightest_ = 0;
  std::string frame_colour_;
  bool script_done_ = false;
  bool watchdog_pending_ = false;
  bool finished_ = false;
  std::string script_error_;
  json report_;
  // Starts as failure: if the event loop ends before a verdict, for example because the window was
  // closed early, the caller still gets 1.
  int status_ = 1;
};

}  // namespace

// Serves the samples, builds the window, then lets the event loop run until the check is over.
// Returns 0 when every row passed, 1 when a row failed or the sample server could not start, and
// 101 when the window could not be built. media must stay alive throughout, since the server's
// handler keeps a reference to it.
int run_window_check(const WindowOptions& options, Stores& stores, const AssetTable& media,
                     const std::filesystem::path& venue_data_dir) {
  http::ServerOptions server_options;
  auto pool = TrySemaphore::create(16);
  // The lambda holds its own copy of the pool handle and gives the same pool to every request.
  server_options.pool_for = [pool](const http::Request&) { return pool; };
  // Port 0 lets the system choose a free port, so the check does not collide with a server already
  // running. The real number is read back for the page's media address below. The loopback address
  // keeps the samples on this machine.
  auto server = http::HttpServer::bind("127.0.0.1", 0, server_options);
  if (!server) {
    std::printf("Vellumox window check\n  cannot serve the audio samples: %s\ncheck FAILED\n",
                server.error().c_str());
    return 1;
  }
  (*server)->start([&media](http::Exchange& ex) {
    const std::string& target = ex.request().target;
    // Drops the leading slash, so "/tone.mp3" looks up "tone.mp3". A bare "/" has size 1 and goes
    // straight to the 404. A query would stay part of the name.
    const Asset* a = target.size() > 1 ? media.find(std::string_view(target).substr(1)) : nullptr;
    http::Response r;
    if (!a) {
      r.status = 404;
      r.body = "not found";
      return r;
    }
    // The type comes from the asset's path, and the web view gets a matching media type for each
    // sample.
    r.headers = {{"Content-Type", std::string(mime_for_asset(a->path))}};
    r.body.assign(a->bytes());
    return r;
  });

  // Declared before the check, and so destroyed after it, because the check holds a reference to
  // the window.
  KioskWindow window(options, stores);
  if (!window.build()) {
    log_line("main window must build");
    return 101;
  }
  // The sound device is probed while the arguments are built and is closed again before the event
  // loop starts, so the probe does not hold it while the page plays.
  WindowCheck check(window, options, stores, media, "http://127.0.0.1:" + std::to_string((*server)->port()),
                    audio_output_sink(), venue_data_dir);
  check.start();
  // Blocks until the loop is quit. The load, script, watchdog and timer callbacks all run inside
  // this call, on this thread, which is why the check's fields need no lock.
  gtk_main();
  (*server)->stop();
  return check.status();
}

}  // namespace vx::platform
