/*
 * Checks the lyrics parser and the lookup of lyrics files beside a song. Both tests walk a table
 * of cases: the first hands text straight to parse_lyrics and compares the sync flag and the
 * lines, the second builds a small directory on disk and compares what read_sidecar_lyrics
 * returns. The cases share no state, so a new one can go anywhere in its table.
 */
#include "local_server/lyrics.h"

#include <gtest/gtest.h>

#include <ostream>

#include "tests/test_support.h"

namespace vx {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace; otherwise a failed comparison would not print lines in this form.
void PrintTo(const LyricLine& l, std::ostream* os) {
  *os << "{" << (l.start_ms ? std::to_string(*l.start_ms) : "untimed") << ", \"" << l.value << "\"}";
}

namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_all;

using Lines = std::vector<LyricLine>;
// Gives a line an empty start_ms, which is distinct from 0, a real start time.
constexpr std::nullopt_t kUntimed = std::nullopt;

// A start is minutes * 60000 + seconds * 1000 + milliseconds, so 01:02.5 gives 62500. Fraction
// digits past the third are dropped: 1.1234 gives 1123. A positive offset is subtracted and stops
// at zero: 1000 - 250 = 750, but 100 - 250 becomes 0.
TEST(Lyrics, ParsesTimeTagsAndFallsBackToUntimedLines) {
  const struct {
    std::string text;
    // True when no expected line is untimed, which includes text with only blank lines.
    bool synced;
    // Lines stay in input order even when their times run backwards. A line whose tag is rejected
    // keeps its full text, bracket included.
    Lines lines;
  } cases[] = {
      {"[01:02.5]Hello", true, {{62500, "Hello"}}},
      {"[1:02]x", true, {{62000, "x"}}},
      {"[0:01.12]a\n[0:01.1234]b\n[0:01.]c\n[0:01.0]d", true,
       {{1120, "a"}, {1123, "b"}, {1000, "c"}, {1000, "d"}}},
      {"[ +1 : +2 . 5 ]x", true, {{62500, "x"}}},
      {"[00:01.00][00:02.00]x", true, {{1000, "[00:02.00]x"}}},
      {"[00:01.00]a\r\n\r\n \t\r\n[00:02.00]  b \r\n", true, {{1000, "a"}, {2000, "b"}}},
      {"\xE3\x80\x80[00:03]\xC2\xA0x\xE2\x80\x83", true, {{3000, "x"}}},  // Unicode spaces
      {"", true, {}},
      {"\n \r\n\t\n", true, {}},
      {"[00:10.00]", false, {{kUntimed, "[00:10.00]"}}},
      {"[00:10.00]   ", false, {{kUntimed, "[00:10.00]"}}},
      // The LRC header is metadata, not lyrics; its offset moves every line (+ is sooner).
      {"[ti:Night Shift]\n[ar:Artist]\n[length: 03:20]\n[00:01.00]a", true, {{1000, "a"}}},
      {"[offset:+250]\n[00:01.00]a\n[00:00.10]b", true, {{750, "a"}, {0, "b"}}},
      {"[OFFSET:-500]\n[00:01.00]a\nplain", false, {{1500, "a"}, {kUntimed, "plain"}}},
      {"[offset:soon]\n[00:01.00]a", true, {{1000, "a"}}},
      {"[Verse 1: Ann]\n[00:01.00]a", false, {{kUntimed, "[Verse 1: Ann]"}, {1000, "a"}}},
      {"plain words\n[00:01]a", false, {{kUntimed, "plain words"}, {1000, "a"}}},
      {"x [00:01]a", false, {{kUntimed, "x [00:01]a"}}},
      {"[00:01 a", false, {{kUntimed, "[00:01 a"}}},
      {"[0001]a", false, {{kUntimed, "[0001]a"}}},
      {"[:01]a", false, {{kUntimed, "[:01]a"}}},
      {"[00:]a", false, {{kUntimed, "[00:]a"}}},
      {"[-1:01]a", false, {{kUntimed, "[-1:01]a"}}},
      {"[00:01.5a]a", false, {{kUntimed, "[00:01.5a]a"}}},
      {"[00:01.2.3]a", false, {{kUntimed, "[00:01.2.3]a"}}},
      {"[00:01:02]a", false, {{kUntimed, "[00:01:02]a"}}},
      // The largest start that fits, one past it, and overflow at each step.
      {"[307445734561825:51.615]a", true, {{UINT64_MAX, "a"}}},
      {"[307445734561825:51.616]a", false, {{kUntimed, "[307445734561825:51.616]a"}}},
      {"[307445734561826:00]a", false, {{kUntimed, "[307445734561826:00]a"}}},
      {"[0:18446744073709552]a", false, {{kUntimed, "[0:18446744073709552]a"}}},
      {"[18446744073709551616:00]a", false, {{kUntimed, "[18446744073709551616:00]a"}}},
  };
  for (const auto& c : cases) {
    const StructuredLyrics got = parse_lyrics(c.text);
    EXPECT_EQ(got.synced, c.synced) << c.text;
    EXPECT_EQ(got.lines, c.lines) << c.text;
  }
}

TEST(Lyrics, SidecarPrefersLrcThenTxt) {
  // Marks an entry to create as a directory, so no case can use this text as real file content.
  const std::string kDir = "<dir>";
  const struct {
    const char* audio;
    std::vector<std::pair<std::string, std::string>> files;  // name, content or kDir
    std::optional<std::string> expected;
  } cases[] = {
      {"a.b.mp3", {{"a.b.lrc", "L"}, {"a.b.txt", "T"}}, "L"},
      {"a.b.mp3", {{"a.b.txt", "T"}}, "T"},
      {"a.b.mp3", {{"a.b.lrc", ""}, {"a.b.txt", "T"}}, ""},
      {"a.b.mp3", {{"a.b.lrc", "caf\xE9"}, {"a.b.txt", "T"}}, "T"},
      {"a.b.mp3", {{"a.b.lrc", "caf\xE9"}}, std::nullopt},
      {"a.b.mp3", {{"a.b.lrc", kDir}, {"a.b.txt", "T"}}, "T"},
      {"a.b.mp3", {{"a.b.lrc", kDir}, {"a.b.txt", kDir}}, std::nullopt},
      {"a.b.mp3", {{"a.b.mp3.lrc", "L"}, {"a.lrc", "L"}, {"a.txt", "T"}}, std::nullopt},
      {"song", {{"song.lrc", "L"}}, "L"},
      {"song", {{"song.txt", "T"}}, "T"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps files of an earlier case from being found by a later
    // one.
    TempDir dir;
    for (const auto& [name, content] : c.files) {
      if (content == kDir) {
        fs::create_directory(dir.path() / name);
      } else {
        write_all(dir.path() / name, content);
      }
    }
    // The audio file itself is never created, so the lookup has to work from its path alone. The
    // message reads files[0], so each case must list at least one file.
    EXPECT_EQ(read_sidecar_lyrics(dir.path() / c.audio), c.expected)
        << c.audio << " with " << c.files.size() << " files, first " << c.files[0].first;
  }
}

}  // namespace
}  // namespace vx
