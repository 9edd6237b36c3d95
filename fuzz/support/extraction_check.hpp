// Runs one extraction into a fresh directory and checks that it stayed inside it and within the
// expansion limit.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "registry/archive_extraction.hpp"
#include "support/checks.hpp"

namespace teskel::fuzz {

/// A directory of this process for the runs, removed at exit.
inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/teskel-fuzz-XXXXXX";
    require(::mkdtemp(pattern.data()) != nullptr, "cannot create a scratch directory");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_root(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return root;
}

/// Extracts `data` as the download of `url` into `run/destination` and checks what came of it:
/// `run` holds nothing but the destination, nothing below it is a link or a special file, and its
/// files hold at most the expansion limit in total.
inline void extract_and_check(std::string_view url, std::span<const char> data) {
  const std::filesystem::path run = scratch_root() / "run";
  const std::filesystem::path destination = run / "destination";
  std::filesystem::remove_all(run);
  std::filesystem::create_directories(destination);

  (void)teskel::registry::extract_archive(url, data, destination, "bin/agent");

  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(run)) {
    require(entry.path() == destination, "extraction wrote beside its destination");
    ++entries;
  }
  require(entries == 1 && std::filesystem::is_directory(std::filesystem::symlink_status(destination)),
          "extraction replaced its destination");

  std::uint64_t total = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(destination); it != std::filesystem::end(it); ++it) {
    const auto status = it->symlink_status();
    if (std::filesystem::is_directory(status)) {
      // Directories may be left without permissions; the owner must still be able to remove them.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
      continue;
    }
    require(std::filesystem::is_regular_file(status), "extraction made a link or a special file");
    total += it->file_size();
  }
  require(total <= teskel::registry::expansion_limit, "extraction wrote more than the expansion limit");
  std::filesystem::remove_all(run);
}

}  // namespace teskel::fuzz
