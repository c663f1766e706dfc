/*
 * Turns a named call with JSON arguments into a call on a store, the window or the servers, and
 * hands the outcome to a callback. A transport opens the wire text with parse_bridge_call, asks
 * runs_on_worker which thread to use, and calls dispatch_command, which looks the handler up in a
 * table. Handlers decode their arguments before they act, so a malformed call changes nothing.
 * Errors travel as results, and bridge_reply packs either outcome for the wire.
 */
#include "kiosk/commands.h"

#include <cstdint>
#include <map>

#include "startup/app_identity.h"
#include "credits/credits_store.h"
#include "resume/resume_store.h"
#include "startup/server_state.h"
#include "updates/update_manager.h"
#include "util/text.h"
#include "kiosk/web_scripts.h"

namespace vx {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// Checked access to one call's arguments, with errors that name both the command and the argument.
// It holds only a view and a reference, so it must not outlive the name and JSON given to
// dispatch_command.
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  Result<std::string> text(const char* key) const {
    auto v = find(key);
    if (!v) return make_error(v.error());
    if (!(*v)->is_string()) return wrong_type(key, "text");
    return (*v)->get<std::string>();
  }

  // Takes whole numbers only: -1 and 2.0 are refused, not rounded. 18446744073709551616 is one too
  // large for 64 bits, so the JSON parser holds it as a floating-point number and it is refused
  // too.
  Result<std::uint64_t> amount(const char* key) const {
    auto v = find(key);
    if (!v) return make_error(v.error());
    const json& j = **v;
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    return wrong_type(key, "a whole number from 0 to 18446744073709551615");
  }

  // The pointer leads into the caller's JSON, not to a copy, so use it before the handler returns.
  Result<const json*> object(const char* key) const {
    auto v = find(key);
    if (!v) return make_error(v.error());
    if (!(*v)->is_object()) return wrong_type(key, "an object");
    return *v;
  }

  Result<bool> boolean(const char* key) const {
    auto v = find(key);
    if (!v) return make_error(v.error());
    if (!(*v)->is_boolean()) return wrong_type(key, "true or false");
    return (*v)->get<bool>();
  }

 private:
  // Null arguments land here as a missing argument, because dispatch_command lets them through. A
  // key that is present with the value null is found, and then fails the getter's type check
  // instead.
  Result<const json*> find(const char* key) const {
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) return &*it;
    }
    return make_error("command " + quoted(command_) + " is missing its argument " + quoted(key));
  }
  Error wrong_type(const char* key, const char* expected) const {
    return make_error("command " + quoted(command_) + ": argument " + quoted(key) + " must be " +
                      expected);
  }

  std::string_view command_;
  const json& args_;
};

using Handler = std::function<Result<ojson>(CommandContext&, const Args&)>;

// Carries an error from one result type to another. Call it only on a result that holds an error.
template <class T>
Result<ojson> pass_error(const Result<T>& r) {
  return make_error(r.error());
}

// A music-server sign-in, as both the guest server's registration and the kept sign-in take it.
struct Credentials {
  std::string url, username, password;
};

// Stops at the first bad field, in the order url, username, password, so a reply names one problem
// at a time.
Result<Credentials> credentials(const Args& a) {
  auto url = a.text("url");
  if (!url) return make_error(url.error());
  auto user = a.text("username");
  if (!user) return make_error(user.error());
  auto password = a.text("password");
  if (!password) return make_error(password.error());
  return Credentials{std::move(*url), std::move(*user), std::move(*password)};
}

// Built once, on the first call; the language makes that initialisation thread-safe, and the table
// is constant afterwards, so worker threads and the event loop can share it. The transparent
// comparator std::less<> lets a string_view be looked up without building a string.
const std::map<std::string, Handler, std::less<>>& command_table() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"app_version", [](CommandContext&, const Args&) -> Result<ojson> { return ojson(kVersion); }},
      {"pick_music_folder",
       [](CommandContext& c, const Args&) -> Result<ojson> {
         // Cancelling is an ordinary outcome: the reply is ok with null, not an error.
         auto path = c.window.pick_music_folder();
         return path ? ojson(*path) : ojson(nullptr);
       }},
      {"set_fullscreen",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto enabled = a.boolean("enabled");
         if (!enabled) return pass_error(enabled);
         auto done = c.window.set_fullscreen(*enabled);
         if (!done) return make_error(done.error());
         return ojson(nullptr);
       }},
      {"set_theme",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto vars = a.text("vars");
         if (!vars) return pass_error(vars);
         c.servers.set_theme(std::move(*vars));
         return ojson(nullptr);
       }},
      {"local_library_info",
       [](CommandContext& c, const Args&) -> Result<ojson> {
         return to_json(c.servers.local_library_info());
       }},
      {"queue_server_info",
       [](CommandContext& c, const Args&) -> Result<ojson> {
         return to_json(c.servers.queue_server_info());
       }},
      {"queue_register_navidrome",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto sign_in = credentials(a);
         if (!sign_in) return pass_error(sign_in);
         auto done = c.servers.queue_register_navidrome(std::move(sign_in->url), std::move(sign_in->username),
                                                        std::move(sign_in->password));
         if (!done) return make_error(done.error());
         return ojson(nullptr);
       }},
      {"credits_get_state",
       [](CommandContext& c, const Args&) -> Result<ojson> { return to_json(c.credits.get_state()); }},
      {"credits_add_pulse",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto amount = a.amount("amount");
         if (!amount) return pass_error(amount);
         // A ledger that cannot be saved still gives an ok reply; the reason travels in the
         // state's "unsaved" field, so the UI has to look there.
         return to_json(c.credits.add_pulse(*amount));
       }},
      {"credits_spend",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto amount = a.amount("amount");
         if (!amount) return pass_error(amount);
         return to_json(c.credits.spend(*amount));
       }},
      {"credits_record_song",
       [](CommandContext& c, const Args&) -> Result<ojson> { return to_json(c.credits.record_song()); }},
      {"credits_reset_bank",
       [](CommandContext& c, const Args&) -> Result<ojson> { return to_json(c.credits.reset_bank()); }},
      {"resume_read", [](CommandContext& c, const Args&) -> Result<ojson> { return ojson(c.resume.read_point()); }},
      {"resume_write",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto point = a.object("point");
         if (!point) return pass_error(point);
         // The first star unwraps the result and the second follows the pointer into the call's
         // arguments.
         if (auto done = c.resume.write_point(**point); !done) return make_error(done.error());
         return ojson(nullptr);
       }},
      {"signin_read", [](CommandContext& c, const Args&) -> Result<ojson> { return ojson(c.resume.read_sign_in()); }},
      {"signin_keep",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto sign_in = credentials(a);
         if (!sign_in) return pass_error(sign_in);
         if (auto done = c.resume.keep_sign_in(sign_in->url, sign_in->username, sign_in->password); !done) {
           return make_error(done.error());
         }
         return ojson(nullptr);
       }},
      {"signin_forget",
       [](CommandContext& c, const Args&) -> Result<ojson> {
         c.resume.forget_sign_in();
         return ojson(nullptr);
       }},
      {"get_update_status",
       [](CommandContext& c, const Args&) -> Result<ojson> { return c.updates.get_update_status(); }},
      {"check_updates_now",
       [](CommandContext& c, const Args&) -> Result<ojson> { return c.updates.check_updates_now(); }},
      {"dismiss_update",
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto version = a.text("latestVersion");
         if (!version) return pass_error(version);
         c.updates.dismiss_update(*version);
         return ojson(nullptr);
       }},
      {std::string(kOpenUrlCommand),
       [](CommandContext& c, const Args& a) -> Result<ojson> {
         auto url = a.text("url");
         if (!url) return pass_error(url);
         // Must come before the window call, since WindowOps implementations count on the address
         // having passed.
         if (auto ok = check_openable_url(*url); !ok) return make_error(ok.error());
         auto done = c.window.open_url(*url);
         if (!done) return make_error(done.error());
         return ojson(nullptr);
       }},
  };
  return table;
}

}  // namespace

// These names must match the keys in command_table exactly. A command renamed only there would
// quietly move to the event loop. Unknown names give false, so their rejection happens on the
// event loop as well.
bool runs_on_worker(std::string_view name) {
  // resume_write flushes a file every few seconds while music plays: never on the event loop.
  return name == "get_update_status" || name == "check_updates_now" || name == "dismiss_update" ||
         name == "resume_write";
}

void dispatch_command(CommandContext& ctx, std::string_view name, const json& args,
                      const CommandReply& reply) {
  const auto& table = command_table();
  auto it = table.find(name);
  if (it == table.end()) {
    reply(make_error("unknown command " + quoted(name)));
    return;
  }
  // Null counts as no arguments, which suits commands that take none. Arrays, numbers and text are
  // refused before a handler sees them.
  if (!args.is_object() && !args.is_null()) {
    reply(make_error("command " + quoted(name) + ": arguments must be an object"));
    return;
  }
  // Turns a standard exception from a store or a JSON conversion into an error reply, so the UI
  // gets an answer and the transport's thread is not unwound.
  try {
    reply(it->second(ctx, Args(name, args)));
  } catch (const std::exception& e) {
    reply(make_error("command " + quoted(name) + " failed: " + e.what()));
  }
}

Result<BridgeCall> parse_bridge_call(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value that is not an object, so it
  // meets the same error as a call of the wrong shape.
  json call = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return make_error("a command call is an object with a text \"cmd\"");
  }
  BridgeCall out{call["cmd"].get<std::string>(), json::object()};
  // Moved over whatever its type, because dispatch_command does the checking. A call without
  // "args" keeps the empty object set above.
  if (auto it = call.find("args"); it != call.end()) out.args = std::move(*it);
  return out;
}

// Success with nothing to say becomes {"ok":null}, so a reader must go by which key is present and
// not by its value.
std::string bridge_reply(const Result<ojson>& result) {
  ojson reply;
  if (result) {
    reply["ok"] = *result;
  } else {
    reply["error"] = result.error();
  }
  // Text from files or clients may not be valid UTF-8; never let that throw.
  return reply.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<void> check_openable_url(std::string_view url) {
  auto refuse = [&](const char* why) -> Result<void> {
    std::string shown(url.substr(0, 200));
    // The cut at 200 bytes can split a multi-byte character, and the address may have been invalid
    // from the start; either way a placeholder is shown.
    if (!is_valid_utf8(shown)) shown = "(address)";
    return make_error("cannot open \"" + shown + "\": " + why);
  };
  // Unsigned matters: as signed chars, the bytes of non-ASCII UTF-8 text would be negative and be
  // refused as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return refuse("addresses may not contain spaces or control characters");
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse("not an absolute address");
  const std::string scheme = ascii_lower(url.substr(0, colon));
  // Only picks the clearer message, since the list of schemes below would refuse these too. In
  // "a/b:c" the slash before the colon shows a relative path.
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return refuse("not an absolute address");
  }
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (rest.size() < 3 || rest.substr(0, 2) != "//" || rest[2] == '/') {
      return refuse("a web address needs a host");
    }
    return {};
  }
  if (scheme == "mailto" || scheme == "tel") {
    if (rest.empty()) return refuse("the address is empty");
    return {};
  }
  // Anything not named above ends here, including a host and port without a scheme:
  // "localhost:8080" reads as scheme "localhost".
  return refuse("only http, https, mailto and tel addresses are opened");
}

}  // namespace vx
