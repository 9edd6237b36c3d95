// HTTP(S) GET over libcurl, into memory or handed on as it arrives, with a total time-out and an
// inclusive body-size limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/version.hpp"

namespace teskel::platform {

/// The User-Agent of every request the host sends.
inline constexpr const char* http_user_agent = core::user_agent;

/// Where a GET failed; callers wrap `HttpFailure::error` in their own message for each step.
enum class HttpFailureKind {
  request,    // URL, connection, TLS, redirect or time-out failure before the final response's headers
  status,     // the final response has a status of 400 or above
  too_large,  // announced (Content-Length) or running body length above the limit
  read,       // the body transfer failed (connection lost, time-out while reading)
  sink,       // the receiver of the body failed; its error is passed on as it is
};

struct HttpFailure {
  HttpFailureKind kind;
  core::Error error;  // the client's own error text; for too_large a plain description
};

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as announced by the final response
  std::string body;                             // the raw bytes, exactly as received; empty with a sink
};

/// Takes the body piece by piece, in order, as it arrives; a failure stops the transfer.
using BodySink = std::function<core::Status(std::span<const char>)>;

using HttpOutcome = std::expected<HttpResponse, HttpFailure>;

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout;  // total: connecting, sending and reading the whole body
};

/// One configured client. Redirects are followed (at most 10), proxies come from the usual
/// environment variables, only http and https are spoken, and TLS trusts the system store, or
/// SSL_CERT_FILE / SSL_CERT_DIR when they are set. Not thread-safe: one transfer at a time.
class HttpClient {
 public:
  /// Fails when libcurl cannot be initialised or configured.
  static core::Result<HttpClient> create(HttpClientOptions options);

  /// Blocking GET of `url`. The body may hold at most `max_body_bytes` (inclusive): a larger
  /// Content-Length is refused before any of the body is read, and a body without one as soon as
  /// the running total would pass the limit. With `reserve` the buffer is sized from Content-Length
  /// up front. Blocks for as long as the transfer takes: call it off the event loop (see http_get).
  HttpOutcome get(const std::string& url, std::uint64_t max_body_bytes, bool reserve = false);

  /// The same, but the body goes to `sink` as it arrives and is never held whole: the limit is
  /// checked before each piece is handed on, so the sink never receives more than the limit.
  HttpOutcome get(const std::string& url, std::uint64_t max_body_bytes, const BodySink& sink);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  HttpOutcome perform(const std::string& url, std::uint64_t max_body_bytes, bool reserve, const BodySink* sink);
  std::unique_ptr<Handle> handle_;
};

/// Runs client.get on a thread of its own and resumes on the loop with its outcome.
boost::asio::awaitable<HttpOutcome> http_get(HttpClient client, std::string url, std::uint64_t max_body_bytes,
                                             bool reserve = false);

}  // namespace teskel::platform
