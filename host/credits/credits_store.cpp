#include "credits/credits_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <limits>
#include <set>
#include <string>

#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxLedgerBytes = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

struct DuplicateKey {};

}  // namespace

nlohmann::ordered_json to_json(const CreditsState& s) {
  nlohmann::ordered_json j;
  j["coins"] = s.coins;
  j["bank"] = s.bank;
  j["songs"] = s.songs;
  j["integrity"] = s.integrity;
  return j;
}

std::string credits_key_from_env() {
  const char* v = std::getenv("VELLUMOX_CREDITS_KEY");
  if (v && *v) return v;
  return std::string(kDefaultCreditsKey);
}

std::uint64_t credits_checksum(std::uint64_t coins, std::uint64_t bank, std::uint64_t songs,
                               std::string_view key) {
  const std::string text = std::string(key) + "|" + std::to_string(coins) + "|" +
                           std::to_string(bank) + "|" + std::to_string(songs);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<LedgerRecord> parse_ledger(std::string_view text) {
  static const std::set<std::string> kFields = {"coins", "bank", "songs", "ck"};
  std::set<std::string> seen;
  // A repeated ledger field must not silently win over the first; the plain parser is
  // last-wins, so watch the top-level keys as they go by.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (kFields.count(k) && !seen.insert(k).second) throw DuplicateKey{};
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true);
  } catch (const DuplicateKey&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> v[4];
  if (doc.is_array()) {
    if (doc.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) v[i] = as_u64(doc[i]);
  } else if (doc.is_object()) {
    const char* names[4] = {"coins", "bank", "songs", "ck"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = doc.find(names[i]);
      if (it == doc.end()) return std::nullopt;
      v[i] = as_u64(*it);
    }
  } else {
    return std::nullopt;
  }
  for (const auto& x : v) {
    if (!x) return std::nullopt;
  }
  return LedgerRecord{*v[0], *v[1], *v[2], *v[3]};
}

std::string serialize_ledger(const CreditsState& s, std::string_view key) {
  nlohmann::ordered_json j;
  j["coins"] = s.coins;
  j["bank"] = s.bank;
  j["songs"] = s.songs;
  j["ck"] = credits_checksum(s.coins, s.bank, s.songs, key);
  return j.dump();
}

LedgerRead read_ledger_file(const fs::path& path) {
  LedgerRead out;
  auto failed = [&](std::string what, int err) {
    out.status = LedgerRead::Status::failed;
    out.reason = std::move(what) + ": " + std::strerror(err);
    return out;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return out;  // missing
    return failed("cannot open", errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("cannot stat", errno);
  if (!S_ISREG(st.st_mode)) {
    out.status = LedgerRead::Status::failed;
    out.reason = "not a regular file";
    return out;
  }
  out.status = LedgerRead::Status::text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.text.clear();
      return failed("cannot read", errno);
    }
    if (n == 0) break;
    if (out.text.size() + static_cast<std::size_t>(n) > kMaxLedgerBytes) {
      out.text = "too large";  // no parse accepts it: a malformed ledger
      break;
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

CreditsStore::CreditsStore(fs::path ledger_path, std::string key, Reader reader)
    : path_(std::move(ledger_path)), key_(std::move(key)), reader_(std::move(reader)) {}

CreditsState CreditsStore::load_locked() const {
  const LedgerRead read = reader_(path_);
  last_load_writable_ = read.status != LedgerRead::Status::failed;
  if (read.status == LedgerRead::Status::failed) {
    // Said once per distinct reason; every command reads again, so a fixed file is
    // picked up by the next one.
    if (read.reason != last_failure_) log_line("credits ledger could not be read, left as it is: ", read.reason);
    last_failure_ = read.reason;
    return {};
  }
  last_failure_.clear();
  if (read.status == LedgerRead::Status::missing) return {};
  const std::string& text = read.text;
  if (!is_valid_utf8(text)) return {};
  auto rec = parse_ledger(text);
  if (!rec) return {};
  if (credits_checksum(rec->coins, rec->bank, rec->songs, key_) == rec->ck) {
    return {rec->coins, rec->bank, rec->songs, true};
  }
  return {rec->coins, 0, rec->songs, false};
}

CreditsState CreditsStore::commit(const CreditsState& old, const CreditsState& next) const {
  CreditsState failed = old;
  failed.integrity = false;

  fs::path dir = path_.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed;

  fs::path name = path_.filename();
  if (name.empty()) name = "credits.json";
  const fs::path tmp = dir / (name.string() + ".tmp." + std::to_string(::getpid()));
  if (!write_durably(tmp, path_, serialize_ledger(next, key_))) return failed;
  return next;
}

template <class Change>
CreditsState CreditsStore::change(Change&& apply) {
  std::lock_guard lock(mu_);
  const CreditsState old = load_locked();
  if (!last_load_writable_) return old;  // integrity is false already
  CreditsState next = old;
  apply(next);
  next.integrity = true;
  return commit(old, next);
}

CreditsState CreditsStore::get_state() {
  std::lock_guard lock(mu_);
  return load_locked();
}

CreditsState CreditsStore::add_pulse(std::uint64_t amount) {
  return change([&](CreditsState& s) {
    s.coins = saturating_add(s.coins, amount);
    s.bank = saturating_add(s.bank, amount);
  });
}

CreditsState CreditsStore::spend(std::uint64_t amount) {
  return change([&](CreditsState& s) { s.bank = amount > s.bank ? 0 : s.bank - amount; });
}

CreditsState CreditsStore::record_song() {
  return change([](CreditsState& s) { s.songs = saturating_add(s.songs, 1); });
}

CreditsState CreditsStore::reset_bank() {
  return change([](CreditsState& s) { s.bank = 0; });
}

}  // namespace vx
