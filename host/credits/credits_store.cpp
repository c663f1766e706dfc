/*
 * Keeps three saturating counters in one small JSON file and treats each change as a function to
 * replay, not a value to store. A change joins a queue under the mutex; settle_locked then reads
 * the file afresh, replays the queue on top and writes the result. The queue empties only after a
 * successful write, so a failed one is simply replayed later. Plain queries and the retrier take
 * the same path and so also write what is waiting.
 */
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
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace vx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxLedgerBytes = 64 * 1024;

// Compares before adding because the sum itself would wrap: with a = kMax - 1 and b = 3, a is
// above kMax - 3, so the result is kMax and not 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Fractions, negatives and non-numbers give nothing, so a count is never rounded or wrapped into
// range. The signed branch serves values that the JSON library holds as signed although they are
// not negative.
std::optional<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}


}  // namespace

nlohmann::ordered_json to_json(const CreditsState& s) {
  nlohmann::ordered_json j;
  j["coins"] = s.coins;
  j["bank"] = s.bank;
  j["songs"] = s.songs;
  j["integrity"] = s.integrity;
  if (!s.unsaved.empty()) j["unsaved"] = s.unsaved;
  return j;
}

std::string credits_key_from_env() {
  const char* v = std::getenv("VELLUMOX_CREDITS_KEY");
  if (v && *v) return v;
  return std::string(kDefaultCreditsKey);
}

// A 64-bit FNV-1a hash over key|coins|bank|songs. The bars keep neighbours apart: without them 12
// and 3 would hash like 1 and 23. Changing the order, the separator or the hash makes existing
// ledgers mismatch, and a mismatch costs them their bank.
std::uint64_t credits_checksum(std::uint64_t coins, std::uint64_t bank, std::uint64_t songs,
                               std::string_view key) {
  const std::string text = std::string(key) + "|" + std::to_string(coins) + "|" +
                           std::to_string(bank) + "|" + std::to_string(songs);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, since a signed char above 0x7F in the key would be sign-extended and change the hash
  // from one platform to another.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::optional<LedgerRecord> parse_ledger(std::string_view text) {
  // A repeated ledger field must not silently win over the first.
  static const std::set<std::string> kFields = {"coins", "bank", "songs", "ck"};
  const auto parsed = parse_strict_json(text, {[](int depth, const std::string& key) { return depth == 1 && kFields.count(key) > 0; }, nullptr});
  if (!parsed) return std::nullopt;
  const json& doc = *parsed;
  std::optional<std::uint64_t> v[4];
  if (doc.is_array()) {
    if (doc.size() != 4) return std::nullopt;
    // Position alone gives the meaning here: coins, bank, songs, ck, the same order as the names
    // below.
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
  // One value of the wrong type rejects the whole record; no field falls back to zero by itself.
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
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one, so both get as far as the file type check.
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
  // A folder opens read-only without error, so it has to be turned away here. Asking the
  // descriptor and not the path means the file checked is the file read.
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
    // Tested before appending, so exactly 65536 bytes still pass and one more does not. The status
    // stays text, which makes this a malformed ledger and not an unreadable one.
    if (out.text.size() + static_cast<std::size_t>(n) > kMaxLedgerBytes) {
      out.text = "too large";  // no parse accepts it: a malformed ledger
      break;
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

CreditsStore::CreditsStore(fs::path ledger_path, std::string key, Reader reader)
    : path_(std::move(ledger_path)), key_(std::move(key)), reader_(std::move(reader)) {
  remove_stale_temps(path_);
}

void CreditsStore::set_retry_interval(std::chrono::milliseconds every) { retrier_.set_interval(every); }

// Call with mu_ held. An empty result forbids writing over the file, while a state without
// integrity still lets the next change replace it.
std::optional<CreditsState> CreditsStore::read_disk_locked() {
  const LedgerRead read = reader_(path_);
  if (read.status == LedgerRead::Status::failed) {
    // Said once per distinct reason; every command reads again, so a fixed file is
    // picked up by the next one.
    if (read.reason != last_read_failure_) log_line("credits ledger could not be read, left as it is: ", read.reason);
    last_read_failure_ = read.reason;
    return std::nullopt;
  }
  // Forgotten after a successful read, so the same failure is logged again if it comes back.
  last_read_failure_.clear();
  if (read.status == LedgerRead::Status::missing) return CreditsState{};
  const CreditsState untrusted{0, 0, 0, false, {}};
  if (!is_valid_utf8(read.text)) return untrusted;
  auto rec = parse_ledger(read.text);
  if (!rec) return untrusted;
  if (credits_checksum(rec->coins, rec->bank, rec->songs, key_) == rec->ck) {
    return CreditsState{rec->coins, rec->bank, rec->songs, true, {}};
  }
  return CreditsState{rec->coins, 0, rec->songs, false, {}};
}

void CreditsStore::note_unsaved_locked(std::string reason) {
  if (reason != unsaved_) {
    log_line("credits could not be saved, kept in memory until they can be: ", reason);
  }
  unsaved_ = std::move(reason);
  retrier_.failed();
}

// Call with mu_ held. Replay starts from the disk each time, so retries don't count twice: with
// bank 5 on disk and +2 and -1 waiting, a failed write returns 6, and the next attempt starts from
// 5 again.
CreditsState CreditsStore::settle_locked() {
  const std::optional<CreditsState> disk = read_disk_locked();
  CreditsState state = disk.value_or(CreditsState{0, 0, 0, false, {}});
  // With nothing waiting the file is not touched, so a failed checksum keeps being reported until
  // a change rewrites the ledger.
  if (pending_.empty()) return state;
  for (const Change& apply : pending_) apply(state);
  if (!disk) {
    // The coins in the unreadable file are unknown: nothing may be written over it.
    state.integrity = false;
    note_unsaved_locked("the ledger file cannot be read");
  } else if (auto written = write_durably(path_, serialize_ledger(state, key_)); !written) {
    note_unsaved_locked(disk_problem(written.code()));
  } else {
    log_line("credits saved again: ", std::to_string(pending_.size()) + " changes kept in memory are on disk");
    pending_.clear();
    unsaved_.clear();
    state.integrity = true;
  }
  state.unsaved = unsaved_;
  return state;
}

CreditsState CreditsStore::change(Change apply) {
  std::lock_guard lock(mu_);
  // Kept first, so that whatever the disk does the change is not lost.
  pending_.push_back([apply = std::move(apply)](CreditsState& s) {
    apply(s);
    s.integrity = true;
  });
  return settle_locked();
}

CreditsState CreditsStore::get_state() {
  std::lock_guard lock(mu_);
  return settle_locked();
}

CreditsState CreditsStore::add_pulse(std::uint64_t amount) {
  return change([amount](CreditsState& s) {
    s.coins = saturating_add(s.coins, amount);
    s.bank = saturating_add(s.bank, amount);
  });
}

// Clamps at zero where unsigned subtraction would wrap: bank 2 less 5 gives 0. The clamp is
// applied at replay, so the order of the waiting changes matters.
CreditsState CreditsStore::spend(std::uint64_t amount) {
  return change([amount](CreditsState& s) { s.bank = amount > s.bank ? 0 : s.bank - amount; });
}

CreditsState CreditsStore::record_song() {
  return change([](CreditsState& s) { s.songs = saturating_add(s.songs, 1); });
}

CreditsState CreditsStore::reset_bank() {
  return change([](CreditsState& s) { s.bank = 0; });
}

}  // namespace vx
