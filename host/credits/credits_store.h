// The coin-op credit ledger: one small file, read and rewritten by every change, with a
// keyed checksum so that a hand-edited file is detected. A coin is money that was put in
// the slot: a change the disk will not take is kept in memory, reported, and written as
// soon as the disk takes it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/retrier.h"

namespace vx {

struct CreditsState {
  std::uint64_t coins = 0;
  std::uint64_t bank = 0;
  std::uint64_t songs = 0;
  // False when the ledger on disk could not be read or failed its checksum; a missing
  // ledger is a fresh one.
  bool integrity = true;
  // Why some changes are only in memory ("disk full", …); empty when all are on disk.
  std::string unsaved;

  bool operator==(const CreditsState&) const = default;
};

// {"coins":…,"bank":…,"songs":…,"integrity":…} in that order, then "unsaved" when
// there is something unsaved.
nlohmann::ordered_json to_json(const CreditsState& state);

// The ledger's key when VELLUMOX_CREDITS_KEY does not set another.
inline constexpr std::string_view kDefaultCreditsKey = "vx-ledger-v3";

// The key from VELLUMOX_CREDITS_KEY when set and not empty, else the default.
std::string credits_key_from_env();

std::uint64_t credits_checksum(std::uint64_t coins, std::uint64_t bank, std::uint64_t songs,
                               std::string_view key);

struct LedgerRecord {
  std::uint64_t coins = 0;
  std::uint64_t bank = 0;
  std::uint64_t songs = 0;
  std::uint64_t ck = 0;
};

// Parses the ledger file's text: an object with the four keys, each exactly once (other
// keys ignored), or an array of the four numbers; nothing but white space after it.
std::optional<LedgerRecord> parse_ledger(std::string_view text);

// The compact object the file holds, keys in the order coins, bank, songs, ck.
std::string serialize_ledger(const CreditsState& state, std::string_view key);

// What reading the ledger file gave: its text, no file at all, or a failure to read one
// that is there (the reason says why).
struct LedgerRead {
  enum class Status { text, missing, failed } status = Status::missing;
  std::string text;
  std::string reason;
};

// Reads the ledger file: missing only when it does not exist; a folder, a device, a
// denied or failing read is a failure. More than max_bytes reads as text that no parse
// accepts.
LedgerRead read_ledger_file(const std::filesystem::path& path);

class CreditsStore {
 public:
  using Reader = std::function<LedgerRead(const std::filesystem::path&)>;

  explicit CreditsStore(std::filesystem::path ledger_path,
                        std::string key = std::string(kDefaultCreditsKey), Reader reader = read_ledger_file);
  CreditsStore(const CreditsStore&) = delete;
  CreditsStore& operator=(const CreditsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  CreditsState get_state();
  CreditsState add_pulse(std::uint64_t amount);
  CreditsState spend(std::uint64_t amount);
  CreditsState record_song();
  CreditsState reset_bank();

  // How often changes kept in memory are tried again on their own (5 s unless set).
  void set_retry_interval(std::chrono::milliseconds every);

 private:
  using Change = std::function<void(CreditsState&)>;

  // The ledger as on disk (never fails: absent is fresh, unreadable or malformed is zeros
  // without integrity, a checksum mismatch keeps coins and songs but not the bank); nothing
  // when a ledger is there but cannot be read, since the coins it holds are unknown.
  std::optional<CreditsState> read_disk_locked();
  // The disk's ledger with the changes kept in memory on top, written when any are kept.
  CreditsState settle_locked();
  CreditsState change(Change apply);
  void note_unsaved_locked(std::string reason);

  std::filesystem::path path_;
  std::string key_;
  Reader reader_;
  std::mutex mu_;
  std::vector<Change> pending_;  // in order, not yet on disk
  std::string unsaved_;          // why pending_ is not empty
  std::string last_read_failure_;
  // Last, so its thread stops before anything it uses goes.
  Retrier retrier_{[this] {
    std::lock_guard lock(mu_);
    settle_locked();
    return pending_.empty();
  }};
};

}  // namespace vx
