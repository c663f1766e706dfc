/*
 * Sends HTTP requests to the fixture's server and checks the Subsonic view under /rest along with
 * plain routes such as /art, /lyrics and /aliases. A test first fills the library, by scanning a
 * folder or by installing one built in memory, then usually looks ids up by name in /library and
 * uses them in further requests. Answers are compared as parsed JSON, or as exact text where the
 * bytes matter. Stars are also read back from the stars.json in the fixture's data folder.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/library_fixture.h"
#include "util/text.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::find_by;
using test::http_request;
using test::LibraryServer;

using Subsonic = LibraryServer;

// at() throws when the envelope is missing, which fails the test at once; operator[] on a const
// object must not be used with an absent key.
json payload(const json& answer) { return answer.at("subsonic-response"); }

// A library of n albums named "Album 000".."Album n-1", one song each, built in memory.
Library numbered_albums(int n) {
  Library lib;
  for (int i = 0; i < n; ++i) {
    // "Album 000" takes 9 characters and a NUL, so 16 leaves room for larger numbers too.
    char name[16];
    std::snprintf(name, sizeof name, "Album %03d", i);
    LocalAlbum a;
    // With n = 100, "Album 000" gets 0x1064 and "Album 099" gets 0x1001, so a list sorted by id
    // would come out in reverse.
    a.id = static_cast<Id>(0x1000 + (n - i));  // id order differs from name order
    a.name = name;
    a.artist = "X";
    // Only the count is set; no song entries are added to lib.
    a.song_count = 1;
    // Lower-cased name, a NUL, then the lower-cased artist. The NUL has to be built as a
    // one-character string, since appending the literal "\0" would add nothing.
    a.lower = unicode_lower(name) + std::string(1, '\0') + "x";
    lib.albums.push_back(a);
  }
  return lib;
}

TEST_F(Subsonic, EnvelopeAndUnknownMethods) {
  // Compared as text, so the order of the keys and the absence of spaces are part of the check.
  const std::string ok = R"({"subsonic-response":{"status":"ok","type":"local","version":"1.16.1"}})";
  EXPECT_EQ(get("/rest/ping").body, ok);
  EXPECT_EQ(get("/rest/ping.view").body, ok);  // the name most Subsonic apps call
  // An unknown method still answers in the envelope, with code 0, but under HTTP status 404 rather
  // than 200.
  const auto unknown = get("/rest/getArtistInfo");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"subsonic-response":{"error":{"code":0,"message":"unknown method: getArtistInfo"},)"
                          R"("status":"failed","type":"local","version":"1.16.1"}})");
  const auto post = http_request(http_->port(), "POST", "/rest/ping");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("Allow"), "GET");
}

TEST_F(Subsonic, BrowsingTheCorpus) {
  scan(test::corpus_dir());
  const json lib = get_json("/library");

  // Index letters: upper-cased first character, "#" for anything not ASCII.
  const json index = payload(get_json("/rest/getArtists"))["artists"]["index"];
  // The sets ignore the order of artists within a letter; the letters vector beside them keeps the
  // order of the groups, which is checked.
  std::map<std::string, std::set<std::string>> by_letter;
  std::vector<std::string> letters;
  for (const auto& group : index) {
    letters.push_back(group["name"]);
    for (const auto& a : group["artist"]) by_letter[group["name"]].insert(a["name"].get<std::string>());
  }
  // "!!!" shares "#" with "Élan", whose first letter is two bytes in UTF-8, while the digit of
  // "10cc" makes a group of its own.
  EXPECT_EQ(letters, (std::vector<std::string>{"#", "1", "A", "B", "U"}));
  EXPECT_EQ(by_letter["#"], (std::set<std::string>{"!!!", "\xC3\x89lan"}));
  EXPECT_EQ(by_letter["1"], (std::set<std::string>{"10cc"}));

  // getAlbum: songs by track, untracked last, with the album's members.
  const std::string album_one = find_by(lib["albums"], "name", "Album One")["id"];
  const json album = payload(get_json("/rest/getAlbum?id=" + album_one))["album"];
  EXPECT_EQ(album["songCount"], 3);
  EXPECT_EQ(album["created"], "");
  // The album's own id doubles as its cover id, so it can be passed on to getCoverArt as it is.
  EXPECT_EQ(album["coverArt"], album_one);
  std::vector<std::string> titles;
  for (const auto& s : album["song"]) titles.push_back(s["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Second", "Untracked"}));
  const json song = album["song"][0];
  EXPECT_EQ(song["parent"], album_one);
  EXPECT_EQ(song["path"], "");
  EXPECT_EQ(song["isDir"], false);
  EXPECT_EQ(song["starred"], false);

  const std::string first_id = song["id"];
  // The same song must look identical whether it comes from getAlbum or from getSong, so the whole
  // objects are compared.
  EXPECT_EQ(payload(get_json("/rest/getSong?id=" + first_id))["song"], song);
  const std::string artist_a = find_by(lib["artists"], "name", "Artist A")["id"];
  const json artist = payload(get_json("/rest/getArtist?id=" + artist_a))["artist"];
  EXPECT_EQ(artist["albumCount"], 2);
  EXPECT_EQ(artist["album"].size(), 2u);
  // An artist without a star has no "starred" member at all, whereas a song carries it as false.
  EXPECT_FALSE(artist.contains("starred"));

  // Genres are merged by lower-cased name.
  const json genres = payload(get_json("/rest/getGenres"))["genres"]["genre"];
  EXPECT_EQ(genres[0], (json{{"albumCount", 1}, {"songCount", 2}, {"value", "rock"}}));
  // The tag reads "rock" in the genre list, and asking for "ROCK" must find the same two songs.
  const json by_genre = payload(get_json("/rest/getSongsByGenre?genre=ROCK"))["songsByGenre"]["song"];
  EXPECT_EQ(by_genre.size(), 2u);
  // Without a genre every song is listed, in track order with untracked ones at the end, hence 1
  // first and null last.
  const json all = payload(get_json("/rest/getSongsByGenre"))["songsByGenre"]["song"];
  EXPECT_EQ(all.size(), lib["songs"].size());
  EXPECT_EQ(all[0]["track"], 1);
  EXPECT_TRUE(all[all.size() - 1]["track"].is_null());

  // search3 without counts: 48 songs and albums at most, no artists.
  const json found = payload(get_json("/rest/search3?query=artist%20a"))["searchResult3"];
  EXPECT_EQ(found["song"].size(), 5u);
  EXPECT_EQ(found["album"].size(), 2u);
  EXPECT_EQ(found["artist"].size(), 0u);
  // The artist does match the query; it was left out above only because the artist count defaults
  // to zero.
  EXPECT_EQ(payload(get_json("/rest/search3?query=artist%20a&artistCount=5"))["searchResult3"]["artist"].size(), 1u);
  // '+' is a space, as Subsonic apps send it; offsets page through each kind apart.
  EXPECT_EQ(payload(get_json("/rest/search3.view?query=artist+a"))["searchResult3"], found);
  // Of the 5 songs, offset 3 and count 2 leave the fourth and fifth; of the 2 albums, offset 1
  // leaves the second.
  const json paged = payload(get_json("/rest/search3?query=artist+a&songCount=2&songOffset=3&albumOffset=1"))["searchResult3"];
  ASSERT_EQ(paged["song"].size(), 2u);
  EXPECT_EQ(paged["song"][0], found["song"][3]);
  EXPECT_EQ(paged["song"][1], found["song"][4]);
  ASSERT_EQ(paged["album"].size(), 1u);
  EXPECT_EQ(paged["album"][0], found["album"][1]);
  const json by_genre_page = payload(get_json("/rest/getSongsByGenre?count=1&offset=1"))["songsByGenre"]["song"];
  ASSERT_EQ(by_genre_page.size(), 1u);
  // Only a difference is checked here: the second song must not be the one that a page without an
  // offset starts with.
  EXPECT_NE(by_genre_page[0]["id"], payload(get_json("/rest/getSongsByGenre?count=1"))["songsByGenre"]["song"][0]["id"]);

  // Lyrics, parsed.
  const std::string second = find_by(lib["songs"], "title", "Second")["id"];
  // Timestamps become milliseconds: [00:00.50] is 500 and [00:01.00] is 1000. The newline at the
  // end of the text adds no empty line, and /lyrics returns that same text unparsed.
  EXPECT_EQ(get("/rest/getLyricsBySongId?id=" + second).body,
            R"({"subsonic-response":{"lyricsList":{"structuredLyrics":[{"lang":"","line":[{"start":500,"value":"Hello"},{"start":1000,"value":"World"}],"synced":true}]},"status":"ok","type":"local","version":"1.16.1"}})");
  EXPECT_EQ(get("/lyrics?id=" + second).body, R"({"value":"[00:00.50]Hello\n[00:01.00]World\n"})");
  // A known song without lyrics is not an error: it gives an empty list here and null from
  // /lyrics.
  const json none = payload(get_json("/rest/getLyricsBySongId?id=" + first_id))["lyricsList"];
  EXPECT_EQ(none, json::parse(R"({"structuredLyrics":[]})"));
  EXPECT_EQ(get("/lyrics?id=" + first_id).body, R"({"value":null})");

  // Every object's keys are in ascending byte order.
  for (const std::string& target : std::vector<std::string>{"/rest/getArtists", "/rest/getAlbum?id=" + album_one, "/rest/getGenres",
                                   "/rest/getMusicVideos", "/rest/getStarred2", "/rest/getAlbumList2"}) {
    const std::string body = get(target).body;
    // The JSON library keeps object keys sorted and dumps without spaces, so parsing and dumping
    // gives the same bytes only if the server wrote them sorted and compact.
    EXPECT_EQ(body, json::parse(body).dump()) << target;
  }
}

TEST_F(Subsonic, ErrorsOfTheMethods) {
  scan(test::corpus_dir());
  const json lib = get_json("/library");
  // A real id, but of a song: asking for it as an album or as cover art must fail like any unknown
  // id.
  const std::string song_id = lib["songs"][0]["id"];
  // Subsonic's codes in its envelope: 10 a missing parameter, 70 nothing by that id. Media
  // answers keep a failure status, so a player never plays the envelope.
  struct Case {
    std::string target;
    unsigned status;
    int code;
    std::string message;
  };
  // Methods that answer with JSON report both errors under status 200, while getCoverArt and
  // stream use 400 for a missing id and 404 for an unknown one. Text that is no id at all, such as
  // "nope", counts as unknown and not as malformed.
  const Case cases[] = {
      {"/rest/getAlbum", 200, 10, "missing id"},
      {"/rest/getAlbum?id=" + song_id, 200, 70, "unknown album"},
      {"/rest/getArtist.view", 200, 10, "missing id"},
      {"/rest/getArtist?id=nope", 200, 70, "unknown artist"},
      {"/rest/getSong", 200, 10, "missing id"},
      {"/rest/getSong?id=FFFFFFFFFFFFFFFF", 200, 70, "unknown song"},
      {"/rest/getLyricsBySongId", 200, 10, "missing id"},
      {"/rest/getLyricsBySongId?id=0000000000000000", 200, 70, "unknown song"},
      {"/rest/getCoverArt", 400, 10, "missing id"},
      {"/rest/getCoverArt?id=" + song_id + "&size=300", 404, 70, "no art source for " + song_id},
      {"/rest/stream", 400, 10, "missing id"},
      {"/rest/stream.view?id=FFFFFFFFFFFFFFFF", 404, 70, "unknown song"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    const json reply = json::parse(r.body)["subsonic-response"];
    EXPECT_EQ(reply["status"], "failed") << c.target;
    EXPECT_EQ(reply["error"], (json{{"code", c.code}, {"message", c.message}})) << c.target;
  }
  // Outside the view, the status and {"error": …}.
  const auto lyrics = get("/lyrics");
  EXPECT_EQ(lyrics.status, 400u);
  EXPECT_EQ(lyrics.body, R"({"error":"missing id"})");
  EXPECT_EQ(get("/lyrics?id=0000000000000000").status, 404u);
}

TEST_F(Subsonic, AlbumListTypesSizesAndOffsets) {
  server_->install_library(numbered_albums(100), {}, {});
  // Takes the query with its leading "?", or an empty string for the defaults, and returns the
  // names in the order served.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    const json list = payload(get_json("/rest/getAlbumList2" + query))["albumList2"]["album"];
    for (const auto& a : list) out.push_back(a["name"]);
    return out;
  };
  const auto first = names("");
  ASSERT_EQ(first.size(), 100u);
  // The names are padded to three digits, so text order equals number order, and the ids run the
  // other way.
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  // Offset 95 leaves 5 of the 100 albums, fewer than the size asked for.
  EXPECT_EQ(names("?size=10&offset=95").size(), 5u);
  // Zero is a valid size and gives an empty list; it does not fall back to the default as "x"
  // does.
  EXPECT_EQ(names("?size=0").size(), 0u);
  EXPECT_EQ(names("?size=x&offset=-1").size(), 100u) << "invalid numbers take the defaults";
  EXPECT_EQ(names("?size=3&offset=500").size(), 0u);

  // Without file times, the place in the list stands in for age: "created" is a fixed start plus
  // one second per place. Album 099 gets 99 seconds, 00:01:39, and Album 000 gets the start
  // itself.
  const json newest = payload(get_json("/rest/getAlbumList2?type=newest&size=3"))["albumList2"]["album"];
  EXPECT_EQ(newest[0]["name"], "Album 099");
  EXPECT_EQ(newest[0]["created"], "2026-08-14T00:01:39Z");
  EXPECT_EQ(newest[1]["created"], "2026-08-14T00:01:38Z");
  EXPECT_EQ(payload(get_json("/rest/getAlbumList2?size=1"))["albumList2"]["album"][0]["created"],
            "2026-08-14T00:00:00Z");

  // Albums with file times: the newest files first, and "created" tells when.
  Library timed = numbered_albums(3);
  // Album 001 gets no time and so must come last, although by place alone it would be newer than
  // Album 000.
  timed.albums[0].modified = 1'700'000'000;  // 2023-11-14T22:13:20Z
  timed.albums[2].modified = 1'600'000'000;
  server_->install_library(std::move(timed), {}, {});
  const json by_time = payload(get_json("/rest/getAlbumList2?type=newest"))["albumList2"]["album"];
  ASSERT_EQ(by_time.size(), 3u);
  EXPECT_EQ(by_time[0]["name"], "Album 000");
  EXPECT_EQ(by_time[0]["created"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(by_time[1]["name"], "Album 002");
  EXPECT_EQ(by_time[2]["name"], "Album 001");
  // Back to 100 albums for the shuffle: with only 3, two random orders would often be equal and
  // the check below would fail by chance.
  server_->install_library(numbered_albums(100), {}, {});

  auto a = names("?type=random");
  auto b = names("?type=random");
  EXPECT_NE(a, b) << "each call has its own seed";
  // Sorting both and comparing them with the full list shows that a shuffle neither drops nor
  // repeats an album.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, first);
}

TEST_F(Subsonic, StarsPersistAndShowInAnswers) {
  scan(test::corpus_dir());
  const json lib = get_json("/library");
  const std::string album = find_by(lib["albums"], "name", "Album One")["id"];
  const std::string artist = find_by(lib["artists"], "name", "Artist A")["id"];
  const std::string song = find_by(lib["songs"], "title", "First")["id"];

  // One request can star several kinds at once, each under its own parameter.
  EXPECT_EQ(get("/rest/star?albumId=" + album + "&artistId=" + artist).status, 200u);
  EXPECT_EQ(get("/rest/star?id=" + song).status, 200u);
  EXPECT_EQ(get("/rest/star?id=not-in-library").status, 200u);
  const json starred = payload(get_json("/rest/getStarred2"))["starred2"];
  EXPECT_EQ(starred["album"].size(), 1u);
  EXPECT_EQ(starred["artist"][0]["starred"], true);
  EXPECT_EQ(starred["song"].size(), 1u) << "ids outside the library are kept but not listed";
  EXPECT_EQ(payload(get_json("/rest/getSong?id=" + song))["song"]["starred"], true);

  // Read right after the answers, without waiting, so the save has to be finished before the
  // server replies.
  const json file = json::parse(test::read_all(data_.path() / "stars.json"));
  EXPECT_EQ(file["album"], json::array({album}));
  // The song from the library and "not-in-library", which getStarred2 does not show.
  EXPECT_EQ(file["song"].size(), 2u);

  // Removing a star that was never given, here the album "unknown", is not an error and does not
  // hinder the rest of the request.
  EXPECT_EQ(get("/rest/unstar?id=" + song + "&albumId=unknown").status, 200u);
  EXPECT_EQ(payload(get_json("/rest/getStarred2"))["starred2"]["song"].size(), 0u);
  EXPECT_EQ(json::parse(test::read_all(data_.path() / "stars.json"))["song"], json::array({"not-in-library"}));
}

// A soundtrack tagged as the shops sell it: one album artist, a composer per track, two
// discs. One album in disc order; each composer's page shows it under "appears on"; the
// star given to the album under the id an earlier scan gave it follows it.
TEST_F(Subsonic, ASoundtrackIsOneAlbumInDiscOrderAndItsStarFollowsIt) {
  test::TempDir music;
  struct Track {
    const char* file;
    const char* title;
    const char* composer;
    const char* disc;
    const char* track;
  };
  // The files are created out of order, and two tracks are numbered 1 and two are numbered 2, so
  // only sorting by disc and then track gives the expected list.
  const Track tracks[] = {{"d2-01.mp3", "Finale", "Composer B", "2/2", "1"},
                          {"d1-02.mp3", "Chase", "Composer B", "1/2", "2"},
                          {"d1-01.mp3", "Opening", "Composer A", "1/2", "1"},
                          {"d2-02.mp3", "Credits", "Composer C", "2/2", "2"}};
  for (const auto& t : tracks) {
    ASSERT_TRUE(test::make_song(music.path() / "The Film" / t.file,
                                {{"title", t.title}, {"artist", t.composer}, {"album", "The Film"},
                                 {"album_artist", "The Orchestra"}, {"disc", t.disc}, {"track", t.track}}));
  }
  // The id the album would have if grouped by track artist. It is starred before the scan, which
  // works because ids outside the library are accepted; the scan then has to move the star to the
  // new id.
  const std::string old_id = id_text(album_id_for("Composer B", "The Film"));
  EXPECT_EQ(get("/rest/star?albumId=" + old_id).status, 200u);
  scan(music.path());

  const json lib = get_json("/library");
  ASSERT_EQ(lib["albums"].size(), 1u);
  const std::string film = lib["albums"][0]["id"];
  EXPECT_EQ(lib["albums"][0]["artist"], "The Orchestra");
  const json album = payload(get_json("/rest/getAlbum?id=" + film))["album"];
  std::vector<std::string> order;
  for (const auto& song : album["song"]) {
    // Builds "title disc/track artist". "Finale 2/1 Composer B" is therefore disc 2, track 1, not
    // the number/total form of the tag.
    order.push_back(song["title"].get<std::string>() + " " + std::to_string(song["discNumber"].get<int>()) + "/" +
                    std::to_string(song["track"].get<int>()) + " " + song["artist"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Opening 1/1 Composer A", "Chase 1/2 Composer B",
                                             "Finale 2/1 Composer B", "Credits 2/2 Composer C"}));

  const std::string composer_b = find_by(lib["artists"], "name", "Composer B")["id"];
  const json page = payload(get_json("/rest/getArtist?id=" + composer_b))["artist"];
  // The composer's own list stays in the answer as an empty array, while "appearsOn" is left out
  // when there is nothing to show, as the orchestra's page checks below.
  EXPECT_EQ(page["album"], json::array());
  ASSERT_EQ(page["appearsOn"].size(), 1u);
  EXPECT_EQ(page["appearsOn"][0]["id"], film);
  EXPECT_EQ(page["appearsOn"][0]["starred"], true);
  const std::string orchestra = find_by(lib["artists"], "name", "The Orchestra")["id"];
  const json own = payload(get_json("/rest/getArtist?id=" + orchestra))["artist"];
  EXPECT_EQ(own["album"][0]["id"], film);
  EXPECT_FALSE(own.contains("appearsOn"));

  EXPECT_EQ(payload(get_json("/rest/getStarred2"))["starred2"]["album"][0]["id"], film);
  // The old id is replaced in the file, not kept beside the new one.
  EXPECT_EQ(json::parse(test::read_all(data_.path() / "stars.json"))["album"], json::array({film}));
  const json aliases = get_json("/aliases");
  EXPECT_EQ(aliases["albums"][old_id], film);
  // Composers A, B and C; B has two tracks but only one old album.
  EXPECT_EQ(aliases["albums"].size(), 3u) << "one old album per composer";
  // The composers remain artists under their own ids, so no artist needs an alias.
  EXPECT_EQ(aliases["artists"], json::object());
}

TEST_F(Subsonic, CoverArtFromFilesEmbeddedPicturesAndArtists) {
  test::TempDir music;
  // Works on a copy because the test deletes files from it; links are copied as links.
  fs::copy(test::corpus_dir(), music.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  scan(music.path());
  const json lib = get_json("/library");
  const std::string album_one = find_by(lib["albums"], "name", "Album One")["id"];
  const std::string band_x = find_by(lib["artists"], "name", "Band X")["id"];
  const std::string artist_a = find_by(lib["artists"], "name", "Artist A")["id"];
  json various;
  // find_by compares a single member, but this album has to match on both name and artist.
  for (const auto& a : lib["albums"]) {
    if (a["name"] == "Various Hits" && a["artist"] == "Band X") various = a;
  }

  // A folder image is served from disk with its own type and length.
  const auto cover = get("/art?id=" + album_one);
  EXPECT_EQ(cover.status, 200u);
  EXPECT_EQ(cover.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(cover.header("Cache-Control"), "max-age=86400");
  EXPECT_EQ(cover.body, test::read_all(music.path() / "Artist A/Album One/cover.jpg"));
  EXPECT_EQ(cover.header("Content-Length"), std::to_string(cover.body.size()));
  EXPECT_EQ(get("/art?id=" + artist_a).body, test::read_all(music.path() / "Artist A/artist.jpg"));

  // An embedded PNG is labelled by its bytes and comes from the cache the second time.
  const std::string various_id = various["id"];
  const auto embedded = get("/rest/getCoverArt?id=" + various_id);
  EXPECT_EQ(embedded.header("Content-Type"), "image/png");
  // A PNG file starts with the byte 0x89, followed by the letters "PNG".
  EXPECT_EQ(embedded.body.substr(1, 3), "PNG");
  // With the song gone, the picture can only come from the cache. It was filled through
  // getCoverArt and is read through /art, so both routes have to share it.
  fs::remove(music.path() / "Compilation/Song X.mp3");
  EXPECT_EQ(get("/art?id=" + various_id).body, embedded.body);
  // A compilation's cover is nobody's picture: Band X, with no album of their own, has none.
  EXPECT_EQ(get("/art?id=" + band_x).body, R"({"error":"no art source for )" + band_x + R"("})");

  // A deleted cover file falls back to the embedded picture, or to "no art".
  fs::remove(music.path() / "Artist A/Album One/cover.jpg");
  // There is no new scan after the delete: the library was built while cover.jpg existed, so its
  // absence has to be noticed when the request is served.
  const auto fallback = get("/art?id=" + album_one);
  EXPECT_EQ(fallback.header("Content-Type"), "image/jpeg");
  // In a JFIF file the name follows two 2-byte markers and a 2-byte length, hence offset 6.
  EXPECT_EQ(fallback.body.substr(6, 4), "JFIF") << "the first song's embedded JPEG";
}

TEST_F(Subsonic, ACoverLinkedFromOutsideTheFolderStopsTheSearch) {
  test::TempDir outside;
  test::write_all(outside.path() / "secret.jpg", "outside");
  test::TempDir music;
  fs::create_directories(music.path() / "A/B");
  test::write_all(music.path() / "A/B/song.mp3", test::tiny_mp3());
  // folder.jpg links to a file outside the music folder, while cover.jpg beside it is an ordinary
  // picture file inside.
  fs::create_symlink(outside.path() / "secret.jpg", music.path() / "A/B/folder.jpg");
  test::write_all(music.path() / "A/B/cover.jpg", "inside");
  scan(music.path());
  const std::string album = get_json("/library")["albums"][0]["id"];
  // Neither "outside" nor "inside" is served: the link is not followed, and the search ends there
  // instead of going on to cover.jpg.
  EXPECT_EQ(get("/art?id=" + album).body, R"({"error":"no art source for )" + album + R"("})");
}

}  // namespace
}  // namespace vx
