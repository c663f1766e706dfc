// Guest radio: stations found in the public Radio Browser directory, handed to phones
// without their stream addresses and resolved for the kiosk by id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"
#include "util/url.h"

namespace vx {

// The directory's mirror servers, tried in this order unless others are configured.
inline constexpr std::array<std::string_view, 4> kRadioBrowserMirrors = {
    "https://de1.api.radio-browser.info",
    "https://nl1.api.radio-browser.info",
    "https://at1.api.radio-browser.info",
    "https://fi1.api.radio-browser.info",
};
// Stations on this stream-hosting network are never offered.
inline constexpr std::string_view kExcludedStreamDomain = "streamtheworld.com";

struct RadioStation {
  std::string id;  // "rb:" + the directory's station UUID
  std::string name;
  std::string url;  // the stream address; never sent to phones
  std::string genre;
  std::string country;
  std::optional<std::string> favicon;
  std::uint64_t click_count = 0;
  std::uint32_t bitrate = 0;  // 0: unknown
};

// One directory query: by the station name or by one tag.
struct RadioPlan {
  enum class Kind { name, tag };
  Kind kind = Kind::name;
  std::string text;
  bool operator==(const RadioPlan&) const = default;
};

// The name plan with the trimmed text, then a tag plan for each of the first 5 probes
// guessed from it ("Jazz, Smooth-Jazz": jazz, smooth-jazz, smooth, smooth jazz, smoothjazz).
std::vector<RadioPlan> radio_search_plans(std::string_view text);

// A directory entry that is up, has an http(s) stream off the excluded network and a
// UUID (its own, else the fallback); nothing otherwise.
std::optional<RadioStation> radio_station_from_json(const nlohmann::json& entry, std::string_view fallback_uuid);

nlohmann::json phone_station_json(const RadioStation& station);  // no stream address
nlohmann::json kiosk_station_json(const RadioStation& station);

// The stations last handed to guests, newest last, so the kiosk can play one by id
// without asking the directory again.
class RememberedStations {
 public:
  static constexpr std::size_t kLimit = 300;

  // Each station replaces one of the same id and goes to the end; the oldest go past the limit.
  void remember_stations(const std::vector<RadioStation>& stations);
  std::optional<RadioStation> find(std::string_view id) const;
  std::vector<std::string> ids() const;  // oldest first

 private:
  mutable std::mutex mu_;
  std::vector<RadioStation> stations_;
};

// {"stations": up to 30 phone station objects, most clicked first}; fails with
// "RadioBrowser unreachable: ..." when no mirror answers the name query.
Result<nlohmann::json> handle_radio_search(RememberedStations& remembered, const std::vector<std::string>& bases,
                                           const QueryMap& query);
// {"station": kiosk station object} for the "id" parameter ("rb:" + UUID); fails with
// "unknown station id" or "station not found".
Result<nlohmann::json> handle_radio_station(RememberedStations& remembered, const std::vector<std::string>& bases,
                                            const QueryMap& query);

}  // namespace vx
