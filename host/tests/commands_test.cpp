/*
 * Sends named commands with JSON arguments through dispatch_command and compares the replies as
 * exact text. The fixture builds real stores in a temporary folder and a window that just records
 * calls, so a test can check both the reply and what reached the disk or the platform. One test
 * works outside the fixture: it starts the two servers and talks to the guest one over HTTP.
 */
#include "kiosk/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "credits/credits_store.h"
#include "resume/resume_store.h"
#include "startup/server_state.h"
#include "updates/update_manager.h"
#include "tests/test_support.h"

namespace vx {
namespace {

using json = nlohmann::json;

// Records what the platform layer was asked to do.
class RecordingWindow : public WindowOps {
 public:
  std::optional<std::string> pick_music_folder() override { return picked; }
  Result<void> set_fullscreen(bool enabled) override {
    fullscreen_calls.push_back(enabled);
    return {};
  }
  Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::optional<std::string> picked;
  std::vector<bool> fullscreen_calls;
  std::vector<std::string> opened;
};

class Commands : public ::testing::Test {
 protected:
  // The command's reply: its result as compact JSON, or "error: " and the message.
  std::string call(std::string_view name, const json& args = json::object()) {
    // The callback writes to this local by reference, so the reply must come before
    // dispatch_command returns; otherwise the placeholder makes the comparison fail.
    std::string out = "(no reply)";
    dispatch_command(ctx, name, args, [&](Result<nlohmann::ordered_json> r) {
      out = r ? r->dump() : "error: " + r.error();
    });
    return out;
  }

  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // stores that use it and outlive them, and ctx comes last because it is made from the rest.
  test::TempDir dir;
  ServerState servers;
  CreditsStore credits{dir.path() / "credits.json"};
  RecordingWindow window;
  // The feed address is a loopback port where no server is expected, so an update check fails
  // without leaving the machine.
  UpdateManager updates{dir.path() / "updates.json", "http://127.0.0.1:9/latest.json"};
  ResumeStore resume{dir.path()};
  CommandContext ctx{servers, credits, window, updates, resume};
};

TEST_F(Commands, AnswersWithoutRunningServers) {
  EXPECT_EQ(call("app_version"), "\"3.0.135\"");
  EXPECT_EQ(call("local_library_info"), R"({"baseUrl":"","port":0,"ready":false})");
  EXPECT_EQ(call("queue_server_info"), R"({"baseUrl":"","urls":[]})");
  EXPECT_EQ(call("set_theme", {{"vars", "--accent: #f00;"}}), "null");
  EXPECT_EQ(call("queue_register_navidrome", {{"url", "http://nd/"}, {"username", "u"}, {"password", "p"}}),
            "error: Guest queue server is not running.");
  EXPECT_EQ(call("app_version", nullptr), "\"3.0.135\"") << "no argument object at all is fine";
}

TEST(ServerStartUp, BothServersStartOnceAndTheGuestServerTakesTheRegistration) {
  test::TempDir data;
  test::ScopedEnv stars("VELLUMOX_STAR_DB", std::nullopt);
  ServerState servers;
  servers.start_servers(data.path());
  const auto local = servers.local_library_info();
  const auto queue = servers.queue_server_info();
  ASSERT_TRUE(local.ready);
  ASSERT_FALSE(queue.base_url.empty());
  EXPECT_NE(queue.base_url, local.base_url);
  // Guests open these from other devices, where a loopback address would lead nowhere. An empty
  // list passes too, so the test does not depend on a network.
  for (const auto& url : queue.urls) EXPECT_EQ(url.rfind("http://127.", 0), std::string::npos) << url;
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "art-cache"));

  servers.start_servers(data.path());  // a second call changes nothing
  EXPECT_EQ(servers.local_library_info().base_url, local.base_url);
  EXPECT_EQ(servers.queue_server_info().base_url, queue.base_url);

  // The last colon is the one before the port, as the scheme has a colon of its own; stoi reads
  // the digits after it.
  const auto port = static_cast<std::uint16_t>(std::stoi(queue.base_url.substr(queue.base_url.rfind(':') + 1)));
  EXPECT_EQ(test::http_request(port, "GET", "/api/info").body, R"({"kiosk":"Vellumox","songCount":0,"sources":["local"]})");
  // The host is under the reserved example domain, so success shows that registering does not wait
  // for the music server to answer. The new source is then listed ahead of the local one.
  EXPECT_TRUE(servers.queue_register_navidrome("http://music.example///", "u", "p").ok());
  EXPECT_EQ(test::http_request(port, "GET", "/api/info").body,
            R"({"kiosk":"Vellumox","songCount":0,"sources":["navidrome","local"]})");
  servers.set_theme("--jade-400:#123456;");
  EXPECT_EQ(test::http_request(port, "GET", "/api/theme").body, R"({"css":":root{--jade-400:#123456;}"})");
}

TEST_F(Commands, UpdateCommandsRunOffTheEventLoopAndReportAnUnreachableFeed) {
  for (const char* name : {"get_update_status", "check_updates_now", "dismiss_update"}) EXPECT_TRUE(runs_on_worker(name));
  for (const char* name : {"app_version", "pick_music_folder", "credits_spend"}) EXPECT_FALSE(runs_on_worker(name));

  // An unreachable feed is a normal reply with checkError set, not an error, and it still carries
  // a download address.
  EXPECT_EQ(call("check_updates_now"),
            R"({"updateAvailable":false,"currentVersion":"3.0.135","changelog":[],"suppressed":false,)"
            R"("downloadUrl":"https://vellumox.invalid/download.html","checkError":true})");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "updates.json")) << "a failed check writes nothing";
  // The version is trimmed before it is stored, so the file holds 3.1.0 without the spaces.
  EXPECT_EQ(call("dismiss_update", {{"latestVersion", " 3.1.0 "}}), "null");
  EXPECT_NE(test::read_all(dir.path() / "updates.json").find(R"("seen_version": "3.1.0")"), std::string::npos);
}

TEST_F(Commands, CreditCommandsRunOnTheLedger) {
  EXPECT_EQ(call("credits_get_state"), R"({"coins":0,"bank":0,"songs":0,"integrity":true})");
  // A pulse raises coins and bank together; spending and resetting lower the bank alone, so coins
  // stays a running total.
  EXPECT_EQ(call("credits_add_pulse", {{"amount", 4}, {"extra", "ignored"}}),
            R"({"coins":4,"bank":4,"songs":0,"integrity":true})");
  EXPECT_EQ(call("credits_spend", {{"amount", 1}}), R"({"coins":4,"bank":3,"songs":0,"integrity":true})");
  EXPECT_EQ(call("credits_record_song"), R"({"coins":4,"bank":3,"songs":1,"integrity":true})");
  EXPECT_EQ(call("credits_reset_bank"), R"({"coins":4,"bank":0,"songs":1,"integrity":true})");
  // Both counters stop at the largest 64-bit value: 4 coins plus this amount would otherwise wrap
  // round to 3.
  EXPECT_EQ(call("credits_add_pulse", {{"amount", json::parse("18446744073709551615")}}),
            R"({"coins":18446744073709551615,"bank":18446744073709551615,"songs":1,"integrity":true})");
}

// The kiosk's resume point is kept as given and survives a restart; a late, older save
// never overwrites a newer one. A kept sign-in lives in a file only its owner can read.
TEST_F(Commands, ResumePointAndSignInAreKeptForTheNextStart) {
  EXPECT_EQ(call("resume_read"), "null");
  EXPECT_EQ(call("resume_write", {{"point", {{"seq", 2}, {"queue", {"a", "b"}}, {"position", 41.5}}}}), "null");
  // Seq 1 is behind the stored 2, so the point is dropped, yet the caller gets the same null as
  // for a stored one.
  EXPECT_EQ(call("resume_write", {{"point", {{"seq", 1}, {"queue", json::array()}}}}), "null");
  EXPECT_EQ(call("resume_write", {{"point", "not an object"}}),
            "error: command `resume_write`: argument `point` must be an object");
  ResumeStore after_restart(dir.path());
  EXPECT_EQ(after_restart.read_point(), json::parse(R"({"seq":2,"queue":["a","b"],"position":41.5})"));

  EXPECT_EQ(call("signin_read"), "null");
  EXPECT_EQ(call("signin_keep", {{"url", "http://nd:4533"}, {"username", "dj"}, {"password", "s3cret"}}), "null");
  EXPECT_EQ(call("signin_read"), R"({"password":"s3cret","url":"http://nd:4533","username":"dj"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "signin.json").c_str(), &st), 0);
  // The mask removes the file type bits, leaving read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call("signin_forget"), "null");
  EXPECT_EQ(call("signin_read"), "null");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "signin.json"));
}

TEST_F(Commands, BadCallsAreRejectedByNameAndLeaveTheLedgerAlone) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Values are not converted: the text "2" is no number, 1 is no boolean and null is no text.
  // 18446744073709551616 is one past the 64-bit range, which the JSON parser turns into a
  // floating-point value. A missing argument has a message of its own, and command names are
  // matched with their case.
  const Case cases[] = {
      {"credits_add_pulse", {{"amount", -1}},
       "command `credits_add_pulse`: argument `amount` must be a whole number from 0 to 18446744073709551615"},
      {"credits_add_pulse", {{"amount", 1.5}},
       "command `credits_add_pulse`: argument `amount` must be a whole number from 0 to 18446744073709551615"},
      {"credits_spend", {{"amount", "2"}},
       "command `credits_spend`: argument `amount` must be a whole number from 0 to 18446744073709551615"},
      {"credits_add_pulse", {{"amount", json::parse("18446744073709551616")}},
       "command `credits_add_pulse`: argument `amount` must be a whole number from 0 to 18446744073709551615"},
      {"credits_add_pulse", json::object(), "command `credits_add_pulse` is missing its argument `amount`"},
      {"set_fullscreen", {{"enabled", 1}}, "command `set_fullscreen`: argument `enabled` must be true or false"},
      {"set_theme", {{"vars", nullptr}}, "command `set_theme`: argument `vars` must be text"},
      {"queue_register_navidrome", {{"url", "u"}, {"username", "n"}},
       "command `queue_register_navidrome` is missing its argument `password`"},
      {"dismiss_update", {{"latest_version", "3.1.0"}}, "command `dismiss_update` is missing its argument `latestVersion`"},
      {"App_Version", json::object(), "unknown command `App_Version`"},
      {"credits_get_state", json::array({1}), "command `credits_get_state`: arguments must be an object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), std::string("error: ") + c.error) << c.command << " " << c.args;
  }
  // The ledger file appears with the first change, so its absence shows that no bad amount was
  // applied.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "credits.json")) << "no handler ran";
  EXPECT_TRUE(window.fullscreen_calls.empty());
}

TEST_F(Commands, WindowCommandsReachThePlatformLayer) {
  EXPECT_EQ(call("pick_music_folder"), "null");
  window.picked = "/home/bar/Musik/Café";
  EXPECT_EQ(call("pick_music_folder"), "\"/home/bar/Musik/Café\"");
  EXPECT_EQ(call("set_fullscreen", {{"enabled", false}}), "null");
  EXPECT_EQ(window.fullscreen_calls, std::vector<bool>{false});
}

TEST_F(Commands, OpenUrlLaunchesOnlyWebAndContactAddresses) {
  // The upper-case HTTP passes because the case of a scheme does not matter.
  for (const char* url : {"https://vellumox.example/download", "HTTP://example.com", "mailto:bar@example.com",
                          "tel:+4930123456"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), "null") << url;
  }
  EXPECT_EQ(window.opened.size(), 4u);
  // Beyond the schemes that are not listed, these cover addresses without a host or recipient, and
  // ones with a space or line break, which are refused although the scheme is fine.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "vellumox://localhost/index.html",
                          "smb://share/x", "http:relative", "https:///nohost", "/etc/passwd", "",
                          "https://example.com/a b", "https://example.com/\n", "mailto:"}) {
    const std::string out = call("plugin:opener|open_url", {{"url", url}});
    EXPECT_EQ(out.rfind("error: cannot open", 0), 0u) << url << " gave " << out;
  }
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///x"}}),
            "error: cannot open \"file:///x\": only http, https, mailto and tel addresses are opened");
  EXPECT_EQ(window.opened.size(), 4u) << "nothing refused reached the system";
}

}  // namespace
}  // namespace vx
