#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

namespace vx::http {

namespace {

// curl_global_init is not safe against concurrent easy handles being set up.
void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  const GetOptions& options;
  GetReply reply;
  long status = 0;           // of the response being received
  std::size_t delivered = 0;  // body bytes taken so far
  bool refused_status = false;
  std::string callback_error;  // an exception thrown inside a callback
};

// Keeps the headers of the latest response only: a redirect or "100 Continue" starts a
// new block with its status line.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const std::string_view line = trim(std::string_view(data, n));
    if (line.rfind("HTTP/", 0) == 0) {
      t->reply.headers.clear();
      t->status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        long code = 0;
        for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          code = code * 10 + (line[i] - '0');
        }
        t->status = code;
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->reply.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
    }
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->options.fail_on_error_status && t->status >= 400) {
    t->refused_status = true;
    return 0;  // CURLE_WRITE_ERROR; the status decides the message
  }
  std::string_view piece(data, n);
  bool over = false;
  if (t->options.max_body) {
    const std::size_t left = *t->options.max_body - t->delivered;
    if (piece.size() > left) {
      over = true;
      piece = piece.substr(0, left + 1);
    }
  }
  t->delivered += piece.size();
  try {
    if (t->options.on_chunk) {
      if (!piece.empty() && !t->options.on_chunk(piece)) {
        t->reply.stopped = true;
        return 0;
      }
    } else {
      t->reply.body.append(piece);
    }
  } catch (const std::exception& e) {
    t->callback_error = e.what();
    return 0;
  } catch (...) {
    t->callback_error = "unknown exception";
    return 0;
  }
  if (over) {
    t->reply.over_cap = true;
    return 0;
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string_view> GetReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_text(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string status_error(long status) { return "HTTP status " + std::to_string(status); }

Result<GetReply> get(const std::string& url, const GetOptions& options) {
  ensure_global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("cannot create an HTTP client handle");
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : options.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return make_error("cannot build request headers");
    if (!header_list) header_list.reset(next);  // later appends keep the same head
  }

  Transfer t{options, {}, 0, 0, false, {}};
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  if (options.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.refused_status || (rc == CURLE_OK && options.fail_on_error_status && status >= 400)) {
    return make_error(status_error(status));
  }
  if (!t.callback_error.empty()) return make_error("HTTP body handler failed: " + t.callback_error);
  const bool we_stopped = rc == CURLE_WRITE_ERROR && (t.reply.over_cap || t.reply.stopped);
  if (rc != CURLE_OK && !we_stopped) {
    return make_error(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc));
  }

  t.reply.status = status;
  const char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    t.reply.content_type = type;
  }
  return std::move(t.reply);
}

}  // namespace vx::http
