/*
 * Keeps two JSON files in one data folder, with a single mutex around reading and writing them. A
 * read gives an object or null, so callers need not tell an absent file from a damaged one. The
 * enabled switch and the sequence check apply to the resume point alone; the sign-in is kept and
 * read regardless.
 */
#include "resume/resume_store.h"

#include <unistd.h>

#include "util/files.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxSignInBytes = 64 * 1024;

json read_object(const fs::path& path, std::size_t limit) {
  auto text = read_file(path, limit);
  if (!text || !is_valid_utf8(*text)) return nullptr;
  // With exceptions off, a syntax error yields a discarded value, which is no object and so
  // becomes null below.
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : json(nullptr);
}

}  // namespace

ResumeStore::ResumeStore(fs::path data_dir, bool enabled)
    : enabled_(enabled), point_path_(data_dir / "resume.json"), sign_in_path_(data_dir / "signin.json") {
  remove_stale_temps(point_path_);
  remove_stale_temps(sign_in_path_);
}

json ResumeStore::read_point() const {
  if (!enabled_) return nullptr;
  std::lock_guard lock(mu_);
  return read_object(point_path_, kMaxResumePointBytes);
}

Result<void> ResumeStore::write_point(const json& point) {
  if (!point.is_object()) return make_error("a resume point is an object");
  // Invalid UTF-8 in a string becomes U+FFFD here; the default handler would throw.
  const std::string bytes = point.dump(-1, ' ', false, json::error_handler_t::replace);
  if (bytes.size() > kMaxResumePointBytes) return make_error("resume point too large");
  if (!enabled_) return {};
  const auto seq = point.find("seq");
  // Without a numeric "seq" the point counts as -1: it skips the order check and leaves last_seq_
  // alone.
  const double number = seq != point.end() && seq->is_number() ? seq->get<double>() : -1;
  std::lock_guard lock(mu_);
  // After 7 is saved, 7 and 6 are dropped yet reported as success, and 8 is written.
  if (number >= 0 && number <= last_seq_) return {};
  auto written = write_durably(point_path_, bytes);
  // Advances only after a successful write, so a failed save can be retried with the same number.
  if (written && number >= 0) last_seq_ = number;
  return written;
}

json ResumeStore::read_sign_in() const {
  std::lock_guard lock(mu_);
  json doc = read_object(sign_in_path_, kMaxSignInBytes);
  for (const char* key : {"url", "username", "password"}) {
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return nullptr;
  }
  return doc;
}

Result<void> ResumeStore::keep_sign_in(const std::string& url, const std::string& username,
                                       const std::string& password) {
  const json doc = {{"url", url}, {"username", username}, {"password", password}};
  std::lock_guard lock(mu_);
  return write_durably(sign_in_path_, doc.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
}

void ResumeStore::forget_sign_in() {
  std::lock_guard lock(mu_);
  ::unlink(sign_in_path_.c_str());
}

}  // namespace vx
