/*
 * Gives tests temporary folders, scoped environment variables, file and HTTP access, sample audio,
 * an unprivileged child process and a network namespace. The classes take their resource in the
 * constructor and undo it in the destructor, so leaving the scope is what cleans up. tiny_mp3
 * reads from the library that corpus_dir finds or builds, and http_request forwards to
 * http_request_at. Failures are reported in different ways: some helpers throw, others return
 * false, a negative number or a reply with status 0, and GuestNet keeps its reason in why_.
 */
#include "tests/test_support.h"

#include "util/files.h"
#include "util/subprocess.h"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vx::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_ can
  // only be set afterwards.
  std::string templ = (fs::temp_directory_path() / "vx-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have left a folder read-only.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The owner bits are added before increment(ec) descends into the entry, so a folder without
    // read permission can still be walked.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv or unsetenv can invalidate the pointer. An empty saved_
  // means the variable was unset, which differs from set to "".
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_all(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool eventually(const std::function<bool()>& done) {
  // 20,000 sleeps of 1 ms wait at least 20 s; time spent in done() and sleeps that overrun come on
  // top.
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::string tiny_mp3(std::size_t size, char filler) {
  std::ifstream in(corpus_dir() / "Odd" / "truncated.mp3", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) throw std::runtime_error("corpus has no Odd/truncated.mp3");
  // size is a minimum: a 400-byte file with size 1000 gains 600 filler bytes, and a longer file is
  // never cut.
  if (bytes.size() < size) bytes.append(size - bytes.size(), filler);
  return bytes;
}

bool make_song(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& tags) {
  // -y overwrites an existing file, and -nostdin keeps ffmpeg from reading the test's standard
  // input.
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1"};
  for (const auto& [key, value] : tags) {
    argv.push_back("-metadata");
    argv.push_back(key + "=" + value);
  }
  // The output name goes last because ffmpeg applies options to the file that follows them.
  argv.push_back(file.string());
  std::filesystem::create_directories(file.parent_path());
  return run_process(argv, std::chrono::seconds(60), false).exit_status == 0;
}

int run_unprivileged(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child works on a copy of memory, so only its exit status gets back, cut to 8 bits: 256
  // arrives as 0. _exit skips exit handlers and the flushing of stdio buffers inherited from the
  // parent.
  if (pid == 0) {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      // The group must change first, because after setuid the process no longer has the privilege
      // to do it.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
    }
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  // Negative results tell the failures apart: -1 for fork, -2 for waitpid, -3 for a child that did
  // not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The sizes must match first, since std::equal reads as many characters from name as k has.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return "";
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  return http_request_at("127.0.0.1", port, method, target, headers, body);
}

HttpReply http_request_at(const std::string& address, std::uint16_t port, const std::string& method,
                          const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(60));
  beast::error_code connect_ec;
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port), connect_ec);
  if (connect_ec) return {};
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, address + ":" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  // set replaces a field of the same name, so callers can override Host, and the later of two
  // equal names stays.
  for (const auto& [k, v] : headers) req.set(k, v);
  // A POST without a body still goes through prepare_payload, which gives it a Content-Length of
  // 0.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  // A failed write throws, unlike a failed connect or read, which gives status 0.
  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1ull << 32);
  // A HEAD reply may announce a length but carries no body; without skip the parser would wait for
  // those bytes.
  parser.skip(method == "HEAD");
  beast::error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  HttpReply reply;
  if (ec && ec != bhttp::error::end_of_stream) return reply;
  const auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = res.body();
  return reply;
}

namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

GuestNet::GuestNet() {
  if (::geteuid() != 0) {
    why_ = "a test host in a network namespace needs root";
    return;
  }
  if (!sh("command -v ip")) {
    why_ = "a test host in a network namespace needs iproute2 (ip)";
    return;
  }
  // Unique per process (tests run in parallel processes), inside 10.213.0.0/16.
  const auto pid = static_cast<unsigned>(::getpid());
  const std::string net = "10.213." + std::to_string(pid % 256) + ".";
  const unsigned base = ((pid / 256) % 64) * 4;
  host_address_ = net + std::to_string(base + 1);
  guest_address_ = net + std::to_string(base + 2);
  ns_ = "vxg" + std::to_string(pid);
  // The remainder keeps the name to at most nine characters; Linux allows 15 for an interface.
  veth_ = "vxh" + std::to_string(pid % 1000000);
  const std::string peer = "vxp" + std::to_string(pid % 1000000);
  // The chain stops at the first failure. The peer moves before it gets its address, because
  // changing namespace drops the addresses of an interface.
  const bool made = sh("ip netns add " + ns_) &&
                    sh("ip link add " + veth_ + " type veth peer name " + peer) &&
                    sh("ip link set " + peer + " netns " + ns_) &&
                    sh("ip addr add " + host_address_ + "/30 dev " + veth_) && sh("ip link set " + veth_ + " up") &&
                    sh("ip -n " + ns_ + " addr add " + guest_address_ + "/30 dev " + peer) &&
                    sh("ip -n " + ns_ + " link set " + peer + " up") && sh("ip -n " + ns_ + " link set lo up");
  if (!made) why_ = "could not make a network namespace with a veth pair (ip netns / ip link failed)";
}

GuestNet::~GuestNet() {
  // The names are set before the set-up commands run, so a half-made network is removed too.
  // Deleting one end of a veth pair deletes the other.
  if (!veth_.empty()) sh("ip link del " + veth_);
  if (!ns_.empty()) sh("ip netns del " + ns_);
}

void GuestNet::run(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  // setns changes only the calling thread, so a short-lived thread leaves the caller in its own
  // namespace. An exception escaping that thread would end the process, so it is carried over and
  // rethrown after join.
  std::thread t([&] {
    try {
      UniqueFd ns(::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (ns.get() < 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

const fs::path& corpus_dir() {
  // The static makes later calls reuse the first result; if the lambda throws, the next call tries
  // again.
  static const fs::path dir = [] {
    if (const char* shared = std::getenv("VX_CORPUS"); shared && fs::is_directory(shared)) return fs::path(shared);
    const fs::path out = fs::temp_directory_path() / ("vx-corpus-" + std::to_string(::getpid()));
    const std::string cmd = std::string("'") + VX_SOURCE_DIR + "/scripts/make-corpus' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-corpus failed");
    // Only a generated library is removed, never the shared one. atexit takes a plain function, so
    // the lambda cannot capture out and works out the path again.
    std::atexit([] {
      std::error_code ec;
      const fs::path d = fs::temp_directory_path() / ("vx-corpus-" + std::to_string(::getpid()));
      fs::remove_all(d, ec);
      fs::remove_all(d.string() + ".outside", ec);
    });
    return out;
  }();
  return dir;
}

}  // namespace vx::test
