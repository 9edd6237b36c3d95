// HTTP(S) GET over libcurl, into memory or handed on as it arrives, with a total time-out and an
// inclusive body-size limit.
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

#include "core/utf8.hpp"
#include "platform/blocking_pool.hpp"

namespace teskel::platform {

namespace {

constexpr long max_redirects = 10;

core::Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return core::fail(std::string("libcurl could not be initialised: ") + curl_easy_strerror(code));
  return {};
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// What one transfer has seen so far; shared by the header and body callbacks.
struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t limit = 0;
  bool reserve = false;
  bool final_headers = false;  // the headers of the response that is not followed further are in
  long status = 0;
  std::string reason;  // the reason phrase of the current status line, if any
  bool has_location = false;
  std::optional<std::uint64_t> content_length;
  std::optional<HttpFailure> failure;  // set when a callback stops the transfer
  const BodySink* sink = nullptr;      // takes the body when set; otherwise it is gathered in `body`
  std::uint64_t received = 0;
  std::string body;
};

std::string status_text(long status, const std::string& reason) {
  std::string text = "HTTP status " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

// Decides on the final response once its headers are complete: status check, announced length.
bool accept_final_headers(Transfer& t) {
  t.final_headers = true;
  if (t.status >= 400) {
    t.failure = HttpFailure{HttpFailureKind::status, core::Error(status_text(t.status, t.reason))};
    return false;
  }
  if (t.content_length && *t.content_length > t.limit) {
    t.failure = HttpFailure{HttpFailureKind::too_large,
                            core::Error("announced body of " + std::to_string(*t.content_length) +
                                        " bytes exceeds the limit of " + std::to_string(t.limit) + " bytes")};
    return false;
  }
  if (t.reserve && t.content_length) {
    // Exceptions must not unwind through libcurl.
    try {
      t.body.reserve(static_cast<std::size_t>(*t.content_length));
    } catch (const std::exception&) {
      t.failure = HttpFailure{HttpFailureKind::read, core::Error("out of memory for the response body")};
      return false;
    }
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.final_headers) return n;  // trailers
  const std::string_view line(data, n);
  if (starts_with_nocase(line, "http/")) {
    // A new response begins (after an interim 1xx or a followed redirect).
    t.has_location = false;
    t.content_length.reset();
    t.reason.clear();
    const std::string_view rest = trim(line);
    const std::size_t first_space = rest.find(' ');
    if (first_space != std::string_view::npos) {
      const std::size_t second_space = rest.find(' ', first_space + 1);
      if (second_space != std::string_view::npos) t.reason = core::utf8_lossy(trim(rest.substr(second_space + 1)));
    }
    return n;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    t.status = status;
    if (status >= 100 && status < 200) return n;                    // interim response
    if (status >= 300 && status < 400 && t.has_location) return n;  // followed by libcurl
    return accept_final_headers(t) ? n : 0;
  }
  if (starts_with_nocase(line, "content-length:")) {
    t.content_length = parse_length(line.substr(15));
  } else if (starts_with_nocase(line, "location:")) {
    t.has_location = !trim(line.substr(9)).empty();
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.final_headers && !accept_final_headers(t)) return 0;
  const std::uint64_t total = t.received > std::numeric_limits<std::uint64_t>::max() - n
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : t.received + n;
  if (total > t.limit) {
    t.failure = HttpFailure{HttpFailureKind::too_large,
                            core::Error("body exceeds the limit of " + std::to_string(t.limit) + " bytes")};
    return 0;
  }
  // Exceptions must not unwind through libcurl.
  try {
    if (t.sink != nullptr) {
      if (auto taken = (*t.sink)(std::span<const char>(data, n)); !taken) {
        t.failure = HttpFailure{HttpFailureKind::sink, std::move(taken.error())};
        return 0;
      }
    } else {
      t.body.append(data, n);
    }
  } catch (const std::exception&) {
    t.failure = HttpFailure{HttpFailureKind::read, core::Error("out of memory for the response body")};
    return 0;
  }
  t.received = total;
  return n;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

core::Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (auto ok = global_init(); !ok) return std::unexpected(std::move(ok.error()));
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return core::fail("libcurl could not create a transfer handle");
  CURL* curl = handle->curl;

  CURLcode code = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  const long timeout_ms = options.timeout.count() > std::numeric_limits<long>::max()
                              ? std::numeric_limits<long>::max()
                              : static_cast<long>(options.timeout.count());
  set(CURLOPT_NOSIGNAL, 1L);  // transfers run on pool threads; no signal-based DNS time-outs
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, handle->error_buffer);
  // libcurl's built-in CA locations do not look at OpenSSL's environment overrides; these do.
  const std::string ca_file = env_value("SSL_CERT_FILE");
  const std::string ca_dir = env_value("SSL_CERT_DIR");
  if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) set(CURLOPT_CAPATH, ca_dir.c_str());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  if (code != CURLE_OK) return core::fail(std::string("configuring libcurl: ") + curl_easy_strerror(code));
  return HttpClient(std::move(handle));
}

HttpOutcome HttpClient::get(const std::string& url, std::uint64_t max_body_bytes, bool reserve) {
  return perform(url, max_body_bytes, reserve, nullptr);
}

HttpOutcome HttpClient::get(const std::string& url, std::uint64_t max_body_bytes, const BodySink& sink) {
  return perform(url, max_body_bytes, false, &sink);
}

HttpOutcome HttpClient::perform(const std::string& url, std::uint64_t max_body_bytes, bool reserve,
                                const BodySink* sink) {
  CURL* curl = handle_->curl;
  Transfer t;
  t.curl = curl;
  t.limit = max_body_bytes;
  t.reserve = reserve;
  t.sink = sink;
  handle_->error_buffer[0] = '\0';

  auto request_error = [&](CURLcode code) {
    // libcurl's own detail names host, port and reason; its generic code text is the fallback.
    const std::string detail(handle_->error_buffer);
    return core::Error(core::utf8_lossy(detail.empty() ? curl_easy_strerror(code) : detail));
  };

  if (url.find('\0') != std::string::npos) {
    return std::unexpected(HttpFailure{HttpFailureKind::request, core::Error("URL contains a NUL byte")});
  }
  CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (code != CURLE_OK) return std::unexpected(HttpFailure{HttpFailureKind::request, request_error(code)});

  code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (code != CURLE_OK) {
    const auto kind = t.final_headers ? HttpFailureKind::read : HttpFailureKind::request;
    return std::unexpected(HttpFailure{kind, request_error(code)});
  }
  if (!t.final_headers) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (!accept_final_headers(t)) return std::unexpected(std::move(*t.failure));
  }
  return HttpResponse{t.status, t.content_length, std::move(t.body)};
}

boost::asio::awaitable<HttpOutcome> http_get(HttpClient client, std::string url, std::uint64_t max_body_bytes,
                                             bool reserve) {
  // A named job: g++ 12 mishandles lambda temporaries with non-trivial captures inside co_await.
  auto job = [client = std::move(client), url = std::move(url), max_body_bytes, reserve]() mutable {
    return client.get(url, max_body_bytes, reserve);
  };
  auto unstarted = [](core::Error error) -> HttpOutcome {
    return std::unexpected(
        HttpFailure{HttpFailureKind::request, std::move(error).context("starting a transfer thread")});
  };
  // A transfer may stall for as long as its time-out: it gets a thread of its own, so that it never
  // occupies a worker of the pool that serves the agent's file requests.
  co_return co_await run_on_own_thread(std::move(job), std::move(unstarted));
}

}  // namespace teskel::platform
