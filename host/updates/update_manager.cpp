/*
 * Checks a feed for a newer version, remembers the answer in a small JSON file and reports it as a
 * status object. The public calls take the mutex, load the state from disk and work on that copy,
 * so the file, not the object, holds what is known between calls. A status request contacts the
 * feed only when the last check is a day old or lies in the future, while an explicit check
 * contacts it regardless. Dismissing a version records its text, which later marks that same
 * version as suppressed.
 */
#include "updates/update_manager.h"

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "util/files.h"
#include "util/http_client.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"
#include "util/url.h"

namespace vx {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// In seconds, the unit of last_checked and of the clock.
constexpr std::int64_t kDay = 86400;
constexpr std::size_t kChangelogItems = 8;
constexpr std::size_t kChangelogChars = 160;

std::int64_t system_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A system clock set before 1970 would give a negative time; it is reported as 0.
  return s < 0 ? 0 : s;
}

// Counts code points rather than bytes, so a cut cannot split a valid character: with n = 1, "éa"
// gives the two bytes of é. A byte that does not decode counts as one character, which also
// guarantees that the loop advances.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, at, cp);
    at += len ? len : 1;
  }
  return std::string(s.substr(0, at));
}

}  // namespace

// Takes one piece per round up to the next dot. " 3 . 1 " is trimmed, yields 3, then goes on with
// " 1" and yields 1. A trailing dot leaves an empty last piece and so rejects the text.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  text = trim_whitespace(text);
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = trim_whitespace(text.substr(0, dot));
    if (piece.empty()) return std::nullopt;
    const auto n = parse_u64(piece);
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer(std::string_view a, std::string_view b) {
  const auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return false;
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    // The shorter version is padded with zeros, so 3.0 equals 3.0.0.
    const std::uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

std::string serialize_update_state(const UpdateState& s) {
  ordered_json j;
  j["last_checked"] = s.last_checked;
  j["seen_version"] = s.seen_version ? json(*s.seen_version) : json(nullptr);
  if (s.latest_version) j["latest_version"] = *s.latest_version;
  if (s.changelog) j["changelog"] = *s.changelog;
  return j.dump(2);
}

// Accepts the state whole or falls back to the default one. A missing last_checked is an error,
// while the other fields may be absent or null.
UpdateState parse_update_state(std::string_view text) {
  const auto parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return {};
  const json& j = *parsed;
  UpdateState s;
  const auto last = j.find("last_checked");
  if (last == j.end() || !last->is_number_integer()) return {};
  // A larger unsigned value would not fit the signed field and could turn negative.
  if (last->is_number_unsigned() && last->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
  s.last_checked = last->get<std::int64_t>();
  // Returns false only for a value of the wrong type; absent and null both leave the field unset.
  auto text_or_null = [&](const char* key, std::optional<std::string>& out) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_or_null("seen_version", s.seen_version) || !text_or_null("latest_version", s.latest_version)) return {};
  if (const auto it = j.find("changelog"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return {};
    std::vector<std::string> list;
    for (const auto& item : *it) {
      if (!item.is_string()) return {};
      list.push_back(item.get<std::string>());
    }
    s.changelog = std::move(list);
  }
  return s;
}

UpdateManager::UpdateManager(fs::path state_path, std::string update_url, std::string current_version)
    : state_path_(std::move(state_path)),
      update_url_(std::move(update_url)),
      current_version_(std::move(current_version)),
      now_(system_now) {
  // Done before this object saves anything, so no temporary file of its own can be among those
  // removed.
  remove_stale_temps(state_path_);
}

UpdateState UpdateManager::load() const {
  std::ifstream in(state_path_, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_update_state(text.str());
}

void UpdateManager::save(const UpdateState& state) const {
  // Never written in place: a crash must leave the old state or the new one.
  if (auto saved = write_durably(state_path_, serialize_update_state(state)); !saved) {
    log_line("update state could not be saved: ", saved.error());
  }
}

bool UpdateManager::refresh(UpdateState& state) {
  auto doc = get_json(update_url_, 5, 3);
  // Leaves state and file untouched, so the failed attempt does not count as a check and the next
  // status request tries again.
  if (!doc) return false;
  const std::int64_t now = now_();
  const auto version = doc->is_object() ? doc->find("version") : doc->end();
  std::string trimmed;
  if (doc->is_object() && version != doc->end() && version->is_string()) {
    trimmed = std::string(trim_whitespace(version->get_ref<const std::string&>()));
  }
  if (!trimmed.empty() && parse_version(trimmed)) {
    std::vector<std::string> list;
    if (const auto log = doc->find("changelog"); log != doc->end() && log->is_array()) {
      for (const auto& item : *log) {
        // Counts kept items, so blank or non-text entries do not use up the limit.
        if (list.size() == kChangelogItems) break;
        if (!item.is_string()) continue;
        const std::string_view t = trim_whitespace(item.get_ref<const std::string&>());
        if (!t.empty()) list.push_back(first_chars(t, kChangelogChars));
      }
    }
    state.last_checked = now;
    if (is_newer(trimmed, current_version_)) {
      state.latest_version = trimmed;
      state.changelog = std::move(list);
    } else {
      // The feed offers nothing newer, so an earlier offer is withdrawn. The dismissed version
      // stays.
      state.latest_version.reset();
      state.changelog.reset();
    }
  } else {
    // The feed answered without a usable version: the check counts, but what was known before is
    // kept.
    state.last_checked = now;
  }
  save(state);
  return true;
}

ordered_json UpdateManager::status(const UpdateState& state, bool check_error) const {
  ordered_json j;
  // Compared afresh with the running version, because the file may date from before an upgrade: a
  // stored 3.1.0 is no longer an update once 3.1.0 itself is running.
  const bool available = state.latest_version && is_newer(*state.latest_version, current_version_);
  j["updateAvailable"] = available;
  j["currentVersion"] = current_version_;
  if (state.latest_version) j["latestVersion"] = *state.latest_version;
  j["changelog"] = state.changelog.value_or(std::vector<std::string>{});
  // Compares the texts, not the parsed numbers. Requiring an available update keeps two unset
  // values from counting as a match.
  j["suppressed"] = available && state.seen_version == state.latest_version;
  j["downloadUrl"] = kDownloadUrl;
  j["checkError"] = check_error;
  return j;
}

ordered_json UpdateManager::get_update_status() {
  std::lock_guard lock(mu_);
  UpdateState state = load();
  const std::int64_t now = now_();
  // Written so that no stored value can overflow the subtraction.
  if (state.last_checked > now || state.last_checked <= now - kDay) (void)refresh(state);
  return status(state, false);
}

ordered_json UpdateManager::check_updates_now() {
  std::lock_guard lock(mu_);
  UpdateState state = load();
  const bool ok = refresh(state);
  return status(state, !ok);
}

void UpdateManager::dismiss_update(std::string_view latest_version) {
  const std::string_view v = trim_whitespace(latest_version);
  if (v.empty()) return;
  // Held from load to save, so a check running at the same time cannot overwrite the dismissal
  // with an older state.
  std::lock_guard lock(mu_);
  UpdateState state = load();
  state.seen_version = std::string(v);
  save(state);
}

}  // namespace vx
