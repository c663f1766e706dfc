/*
 * Checks that settings read at start-up, and the script text that fills the window globals, come
 * out exactly as expected. Most tests walk a table: a ScopedEnv puts the input in a variable, the
 * reader is called, and a failing case prints its input or expected result. The environment
 * belongs to the whole process, so these tests must not run in threads side by side.
 */
#include "startup/launch.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"
#include "kiosk/web_scripts.h"

namespace vx {
namespace {

using test::ScopedEnv;

// The value counts as if trimmed and lower-cased, then compared whole: " Yes \t" matches "yes",
// while "tr ue" keeps its inner blank and does not match.
TEST(EnvFlag, ReadsOnlyTheFourTrueWords) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},       {"1", true},          {"on", true},
      {"yes", true},         {"true", true},    {"TRUE", true},       {" Yes \t", true},
      {"\xC2\xA0on\xE2\x80\x83", true},  // no-break and em spaces trim too
      {"2", false},          {"y", false},      {"enabled", false},   {"0", false},
      {"tr ue", false},      {"\xFF" "1", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv env("VX_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag("VX_TEST_FLAG"), c.expected) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST(LaunchFlags, ArgumentWinsAndEnvironmentFillsIn) {
  {
    ScopedEnv kiosk("VELLUMOX_KIOSK", "0");
    ScopedEnv full("VELLUMOX_FULLSCREEN", std::nullopt);
    const auto f = read_launch_flags({"/usr/bin/vellumox", "--kiosk", "--unknown"});
    EXPECT_TRUE(f.kiosk);
    EXPECT_FALSE(f.fullscreen);
    EXPECT_FALSE(f.serve);
  }
  {
    ScopedEnv kiosk("VELLUMOX_KIOSK", " Yes ");
    ScopedEnv full("VELLUMOX_FULLSCREEN", "TRUE");
    const auto f = read_launch_flags({"vellumox"});
    EXPECT_TRUE(f.kiosk);
    EXPECT_TRUE(f.fullscreen);
  }
  {
    // With both variables unset, kiosk could be true only through an argument, so the false below
    // shows that "--KIOSK" and "--kiosk=1" are not accepted.
    ScopedEnv kiosk("VELLUMOX_KIOSK", std::nullopt);
    ScopedEnv full("VELLUMOX_FULLSCREEN", std::nullopt);
    // Compared whole and case-sensitively; the program path counts as an argument.
    const auto f = read_launch_flags({"--fullscreen", "--KIOSK", "--kiosk=1", "--serve", "--check"});
    EXPECT_FALSE(f.kiosk);
    EXPECT_TRUE(f.fullscreen);
    EXPECT_TRUE(f.serve);
    EXPECT_TRUE(f.check);
  }
}

// The largest accepted value is 4294967295, 2^32 - 1; one more gives nullopt instead of wrapping
// to 0. Rejected text is nullopt and not 0, since "0" is itself a valid size.
TEST(SizeValue, AcceptsOnlyAnOptionalPlusAndDigitsWithinThirtyTwoBits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"1024", 1024u},      {"+1024", 1024u},   {"0", 0u},           {"007", 7u},
      {"4294967295", 4294967295u},              {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},   {" 1024", std::nullopt},
      {"1024 ", std::nullopt}, {"1024px", std::nullopt}, {"-1", std::nullopt},
      {"+", std::nullopt},  {"", std::nullopt}, {"++1", std::nullopt}, {"1_000", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_size_value(c.text), c.expected) << '"' << c.text << '"';
  }
  ScopedEnv unset("VX_TEST_SIZE", std::nullopt);
  EXPECT_EQ(env_size("VX_TEST_SIZE"), std::nullopt);
  ScopedEnv set("VX_TEST_SIZE", "+800");
  EXPECT_EQ(env_size("VX_TEST_SIZE"), 800u);
}

// The first usable variable wins, in the order of the struct's fields. VELLUMOX_DATA_DIR is taken
// as it stands, APPDATA and XDG_DATA_HOME get "vellumox" appended, and HOME gets
// ".local/share/vellumox". A relative XDG_DATA_HOME is skipped, so "relative/dir" with "/h" ends
// at the HOME path.
TEST(DataDir, ResolvesInOrderAndTreatsEmptyAsUnset) {
  struct Case {
    std::optional<std::string> data_dir, appdata, xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/vx", "/a", "/x", "/h", "/srv/vx"},
      {"", "/a", "/x", "/h", "/a/vellumox"},
      {std::nullopt, "", "/x", "/h", "/x/vellumox"},
      {std::nullopt, std::nullopt, "relative/dir", "/h", "/h/.local/share/vellumox"},
      {std::nullopt, std::nullopt, "", "/h", "/h/.local/share/vellumox"},
  };
  for (const auto& c : cases) {
    // All four are set on each pass, unset ones included, so that no value from the host decides a
    // case.
    ScopedEnv a("VELLUMOX_DATA_DIR", c.data_dir);
    ScopedEnv b("APPDATA", c.appdata);
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(default_data_dir(), std::filesystem::path(c.expected)) << c.expected;
  }
  // Not cached: a change of the environment shows at the next call.
  ScopedEnv a("VELLUMOX_DATA_DIR", "/one");
  EXPECT_EQ(default_data_dir(), std::filesystem::path("/one"));
  ScopedEnv b("VELLUMOX_DATA_DIR", "/two");
  EXPECT_EQ(default_data_dir(), std::filesystem::path("/two"));
}

// 0 is a valid port and is kept, as binding to it lets the system choose one; 65536 is one past
// the 16-bit range and falls back to 47830 instead of wrapping to 0.
TEST(ServePort, DefaultsUnlessAValidPortIsGiven) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 47830}, {"0", 0}, {"51000", 51000}, {"65536", 47830}, {"x", 47830}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VELLUMOX_SERVE_PORT", value);
    EXPECT_EQ(serve_port_from_env(), expected) << value.value_or("unset");
  }
}

TEST(Bootstrap, TextIsExact) {
  // Left out, the third argument gives an empty services object.
  EXPECT_EQ(bootstrap_script("", QueueInfo{}),
            "window.__VX_LOCAL_BASE__ = \"\"; window.__VX_NATIVE__ = true; "
            "window.__VX_QUEUE_INFO__ = {\"baseUrl\":\"\",\"urls\":[]}; window.__VX_SERVICES__ = {};");
  EXPECT_EQ(bootstrap_script("http://127.0.0.1:41234",
                             QueueInfo{"http://127.0.0.1:41235",
                                       {"http://10.0.0.5:41235/", "http://192.168.1.9:41235/"}},
                             nlohmann::json{{"musicbrainz", "https://mb.example"}}),
            "window.__VX_LOCAL_BASE__ = \"http://127.0.0.1:41234\"; window.__VX_NATIVE__ = true; "
            "window.__VX_QUEUE_INFO__ = {\"baseUrl\":\"http://127.0.0.1:41235\",\"urls\":"
            "[\"http://10.0.0.5:41235/\",\"http://192.168.1.9:41235/\"]}; "
            "window.__VX_SERVICES__ = {\"musicbrainz\":\"https://mb.example\"};");
}

}  // namespace
}  // namespace vx
