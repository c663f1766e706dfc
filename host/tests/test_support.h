// Small helpers shared by the GoogleTest suites.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vx::test {

// A fresh folder under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::string read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::string& bytes);

// Runs fn in a child process without write access granted by privilege (as the user
// "nobody" when the tests run as root, so permission bits are honoured). Returns the
// child's exit status: fn's result, or a negative value when the child failed to run.
int run_unprivileged(const std::function<int()>& fn);

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first match, any case; "" if none
};

// One request to 127.0.0.1:port over a fresh connection.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});
// The same to another IPv4 address.
HttpReply http_request_at(const std::string& address, std::uint16_t port, const std::string& method,
                          const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = {});

// A network namespace joined to this one by a veth pair, so that a test can be a client
// that is not loopback without touching the machine's own addresses. Needs root and
// iproute2; otherwise available() is false and why() says so.
class GuestNet {
 public:
  GuestNet();
  ~GuestNet();
  GuestNet(const GuestNet&) = delete;
  GuestNet& operator=(const GuestNet&) = delete;

  bool available() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // This side of the pair, where a guest reaches servers listening on 0.0.0.0.
  const std::string& host_address() const { return host_address_; }
  const std::string& guest_address() const { return guest_address_; }
  // Runs fn on a thread that has joined the namespace, so the sockets it opens are there.
  void run(const std::function<void()>& fn) const;

 private:
  std::string ns_, veth_, why_, host_address_, guest_address_;
};

// The generated test music library (scripts/make-corpus), made once per test run.
const std::filesystem::path& corpus_dir();

// A few frames of real MP3 audio (no tags), padded with filler up to size bytes: the least
// the scan takes for a song.
std::string tiny_mp3(std::size_t size = 0, char filler = 'x');

// A one-second tone written by ffmpeg in the format the name's extension asks for, with
// the tags given as ffmpeg's metadata keys ("album_artist", "disc", ...). False when ffmpeg
// fails.
bool make_song(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& tags);

// For state without a notification hook, such as a permit coming back after the response
// has been sent: true once done() has been within 20 s. It is not asked again after that:
// the server may not yet have let go of the connection that just succeeded.
bool eventually(const std::function<bool()>& done);

}  // namespace vx::test
