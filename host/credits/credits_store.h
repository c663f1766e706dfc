// The coin-op credit ledger: one small file, read and rewritten by every change, with a
// keyed checksum so that a hand-edited file is detected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx {

struct CreditsState {
  std::uint64_t coins = 0;
  std::uint64_t bank = 0;
  std::uint64_t songs = 0;
  bool integrity = false;

  bool operator==(const CreditsState&) const = default;
};

// {"coins":…,"bank":…,"songs":…,"integrity":…} in that order.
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

  const std::filesystem::path& path() const { return path_; }

  CreditsState get_state();
  CreditsState add_pulse(std::uint64_t amount);
  CreditsState spend(std::uint64_t amount);
  CreditsState record_song();
  CreditsState reset_bank();

  // Never fails: an absent, unreadable or malformed file reads as zeros without
  // integrity; a checksum mismatch keeps coins and songs but not the bank.
  CreditsState load_locked() const;
  // Whether the last load may be written over: a ledger that is there but could not be
  // read is never replaced, since the coins it holds are unknown.
  bool last_load_writable() const { return last_load_writable_; }
  // Writes next through a temporary file; on any failure the file is left as it was and
  // the result is old without integrity.
  CreditsState commit(const CreditsState& old, const CreditsState& next) const;

 private:
  template <class Change>
  CreditsState change(Change&& apply);

  std::filesystem::path path_;
  std::string key_;
  Reader reader_;
  std::mutex mu_;
  mutable bool last_load_writable_ = true;
  mutable std::string last_failure_;
};

}  // namespace vx
