// Fetching the registry document, with "registry.json" in the storage directory as the fallback.
#include "registry/registry_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "core/utf8.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/http_client.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "platform/unique_fd.hpp"
#include "registry/leftovers.hpp"
#include "registry/url_parser.hpp"
#include "registry/validation.hpp"

namespace teskel::registry {

namespace {

constexpr std::chrono::seconds registry_timeout{30};

std::string display(const std::filesystem::path& path) { return core::utf8_lossy(path.native()); }

// Writes `bytes` to a new file of its own beside `cache_path` and yields that file's path. Each
// writer has its own file, so hosts that share the storage directory never write into one another's.
core::Result<std::filesystem::path> write_temporary(const std::filesystem::path& cache_path, std::string_view bytes) {
  auto file = platform::create_unique_file(cache_path.parent_path(), cache_path.filename().string() + ".", ".tmp");
  if (!file) {
    return std::unexpected(
        platform::plain_os_error(file.error().errnum).context("writing registry cache " + display(file.error().path)));
  }
  auto written = platform::write_all(file->fd.get(), bytes);
  if (written) written = file->fd.close();
  if (!written) {
    ::unlink(file->path.c_str());  // a half-written file of ours helps nobody
    return std::unexpected(std::move(written.error()).context("writing registry cache " + display(file->path)));
  }
  return std::move(file->path);
}

// Reads the whole file, stopping once it holds more than `limit` bytes (the caller checks the size).
core::Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking open: a fifo standing in for the cache must not hold the reader forever.
  platform::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!file) return std::unexpected(platform::plain_os_error(errno));
  auto bytes = platform::read_to_end(file.get(), limit);
  if (!bytes) return std::unexpected(platform::plain_os_error(bytes.error()));
  return std::move(*bytes);
}

core::Result<Registry> read_and_validate(std::string_view bytes) {
  auto registry = core::in_context(read_registry(bytes), "parsing ACP registry response");
  if (!registry) return registry;
  if (auto valid = validate_registry(*registry); !valid) return std::unexpected(std::move(valid.error()));
  return registry;
}

std::string limit_message() { return "ACP registry response exceeds the 16 MiB safety limit"; }

// Steps that may fall back to the cache: download, read, validate, write and replace the cache.
core::Result<Registry> refresh(platform::HttpClient& client, const std::string& url,
                               const std::filesystem::path& cache_path) {
  // Fetched at its standard form, as archive URLs are; the messages quote the URL as given.
  auto parsed = parse_absolute_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("fetching ACP registry from " + url));
  // The HTTP client speaks only these two, and it would take a URL of another scheme without "//"
  // for a host without a scheme and fetch it over http ("localhost:8080/registry.json" from
  // localhost, "mailto:a@example.com" from example.com): refused before any request.
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return std::unexpected(
        core::Error("ACP registry URL must use HTTPS or HTTP").context("fetching ACP registry from " + url));
  }
  auto response = client.get(parsed->href, registry_size_limit);
  if (!response) {
    platform::HttpFailure& failure = response.error();
    switch (failure.kind) {
      case platform::HttpFailureKind::request:
        return std::unexpected(std::move(failure.error).context("fetching ACP registry from " + url));
      case platform::HttpFailureKind::status:
        return std::unexpected(std::move(failure.error).context("ACP registry returned an error from " + url));
      case platform::HttpFailureKind::too_large: return core::fail(limit_message());
      case platform::HttpFailureKind::read:
      case platform::HttpFailureKind::sink:  // the body is gathered here, never handed to a sink
        return std::unexpected(std::move(failure.error).context("reading ACP registry response"));
    }
  }
  const std::string& body = response->body;
  auto registry = read_and_validate(body);
  if (!registry) return registry;

  auto temp_path = write_temporary(cache_path, body);
  if (!temp_path) return std::unexpected(std::move(temp_path.error()));
  if (auto replaced = replace_file(*temp_path, cache_path); !replaced) {
    ::unlink(temp_path->c_str());
    return std::unexpected(std::move(replaced.error()).context("updating registry cache " + display(cache_path)));
  }
  return registry;
}

core::Result<FetchedRegistry> fall_back(const core::Error& refresh_failure, const std::filesystem::path& cache_path) {
  struct stat info {};
  if (::stat(cache_path.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > registry_size_limit) {
    return core::fail(refresh_failure.render() + "; cached registry exceeds the 16 MiB safety limit");
  }
  auto bytes = read_file(cache_path, registry_size_limit);
  if (!bytes) {
    return std::unexpected(
        std::move(bytes.error())
            .context(refresh_failure.render() + "; no cached registry was available at " + display(cache_path)));
  }
  // The file grew after the size lookup.
  if (bytes->size() > registry_size_limit) {
    return core::fail(refresh_failure.render() + "; cached registry exceeds the 16 MiB safety limit");
  }
  auto registry = core::in_context(read_registry(*bytes), "parsing cached registry " + display(cache_path));
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (auto valid = validate_registry(*registry); !valid) {
    return std::unexpected(std::move(valid.error()).context("validating cached registry " + display(cache_path)));
  }
  return FetchedRegistry{std::move(*registry), true};
}

}  // namespace

core::Result<FetchedRegistry> fetch_registry_blocking(const std::string& url,
                                                      const std::filesystem::path& storage_dir) {
  if (!storage_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(storage_dir, ec);
    if (ec) {
      return std::unexpected(platform::plain_os_error(ec).context("creating registry cache " + display(storage_dir)));
    }
  }
  const std::filesystem::path cache_path = storage_dir / registry_cache_file;
  // Held while the cache may be written; temporaries that dead hosts left beside it go first.
  const RegistryCacheTurn turn = RegistryCacheTurn::enter(storage_dir);

  auto client = platform::HttpClient::create({platform::http_user_agent, registry_timeout});
  if (!client) return std::unexpected(std::move(client.error()).context("creating registry HTTP client"));

  auto registry = refresh(*client, url, cache_path);
  if (registry) return FetchedRegistry{std::move(*registry), false};
  return fall_back(registry.error(), cache_path);
}

boost::asio::awaitable<core::Result<FetchedRegistry>> fetch_registry(std::string url,
                                                                     std::filesystem::path storage_dir) {
  // A named job: g++ 12 mishandles lambda temporaries with non-trivial captures inside co_await.
  auto job = [url = std::move(url), storage_dir = std::move(storage_dir)] {
    return fetch_registry_blocking(url, storage_dir);
  };
  // The download may stall for its whole time-out: a thread of its own keeps it off the pool that
  // serves the agent's file requests.
  co_return co_await platform::run_on_own_thread(std::move(job));
}

core::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename(2) swaps the target atomically: a reader opens the old file or the new one, whole. The
  // target is never removed first; that would leave a moment with no cache at all, and a second
  // writer could then move a file of its own into the gap.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(platform::plain_os_error(errno));
  return {};
}

}  // namespace teskel::registry
