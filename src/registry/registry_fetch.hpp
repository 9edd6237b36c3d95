// Fetching the registry document, with "registry.json" in the storage directory as the fallback.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "registry/registry_document.hpp"

namespace teskel::registry {

/// The inclusive size limit of a registry document, downloaded or cached: 16 MiB.
inline constexpr std::uint64_t registry_size_limit = 16ull * 1024 * 1024;

/// The cache file's name inside the storage directory.
inline constexpr const char* registry_cache_file = "registry.json";

struct FetchedRegistry {
  Registry registry;
  bool from_cache = false;  // true when the document was read from "registry.json"
};

/// Downloads, reads and validates the document at `url` and keeps the received bytes as
/// storage_dir/registry.json (written to a file of its own beside it, then renamed over it, so that
/// readers in any process see the old document or the new one, whole). When any of that fails, the
/// cached copy is read instead. Blocking: HTTP and file I/O on the calling thread.
core::Result<FetchedRegistry> fetch_registry_blocking(const std::string& url, const std::filesystem::path& storage_dir);

/// fetch_registry_blocking on a thread of its own; resumes on the loop.
boost::asio::awaitable<core::Result<FetchedRegistry>> fetch_registry(std::string url,
                                                                     std::filesystem::path storage_dir);

/// Moves `from` over `to` with one atomic rename; the target is never removed first.
core::Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace teskel::registry
