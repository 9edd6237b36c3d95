// An agent archive as it arrives: written to a file that has no name and hashed on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::registry {

/// The download never stands in memory whole. Its file has no name, so it never shows in the
/// directory that holds it and vanishes with its descriptor, however the process ends.
class ArchiveDownload {
 public:
  /// A new, empty file in `directory` (the storage directory). Fails with
  /// "writing downloaded agent archive to {}" (the directory) over the system's error.
  static core::Result<ArchiveDownload> create(const std::filesystem::path& directory);

  /// Appends `piece` and feeds it to the digest; fails as create does.
  core::Status append(std::span<const char> piece);

  /// The SHA-256 digest of everything appended, as 64 lower-case hexadecimal digits. Call it once.
  core::Result<std::string> digest() { return sha256_.finish_hex(); }

  /// The file, open for reading and writing.
  [[nodiscard]] int fd() const { return file_.get(); }

 private:
  ArchiveDownload(std::filesystem::path directory, platform::UniqueFd file, platform::Sha256 sha256)
      : directory_(std::move(directory)), file_(std::move(file)), sha256_(std::move(sha256)) {}
  core::Error failure(core::Error cause) const;

  std::filesystem::path directory_;
  platform::UniqueFd file_;
  platform::Sha256 sha256_;
};

}  // namespace teskel::registry
