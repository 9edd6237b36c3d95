// Fresh names beside other files: temporary directories removed unless released, and new files
// that no other writer can share.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::platform {

/// A directory of one owner's work in progress. The owner holds a lock on it for as long as the
/// handle lives, so that another process can tell one left behind by an owner that died (the lock
/// went with it) from one still in use.
class TempDir {
 public:
  /// Creates `parent`/`prefix` followed by `random_length` random ASCII letters and digits, with
  /// the permission bits 0777 less the file-creation mask, and locks it. Fails with the system's
  /// error.
  static core::Result<TempDir> create(const std::filesystem::path& parent, const std::string& prefix,
                                      std::size_t random_length = 6);

  /// Removes the directory `path` with everything in it when nobody holds its lock: its owner is
  /// gone. A directory in use, a path that is not a directory, or one that cannot be looked at is
  /// left alone. Removing is best effort; true when the directory was taken for removal.
  static bool remove_if_abandoned(const std::filesystem::path& path);

  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
  }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// Removes the directory and its contents, ignoring any failure (it may have been moved away).
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  /// After the directory was moved away: nothing is removed any more, and the lock is let go.
  void release() {
    path_.clear();
    lock_.reset();
  }

 private:
  TempDir(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;  // the directory itself, locked shared; closing it releases the lock
};

/// A regular file that this call created and nobody else has opened.
struct UniqueFile {
  std::filesystem::path path;
  UniqueFd fd;  // open for writing
};

/// Why no fresh name could be created: the name tried last and the system's error number.
struct FreshNameFailure {
  std::filesystem::path path;
  int errnum = 0;
};

/// Creates `parent`/`prefix` + six random ASCII letters and digits + `suffix`, exclusively (an
/// existing name is never opened), for writing, with the permission bits 0666 less the
/// file-creation mask. The failure names the path, so that callers can word it as they need.
std::expected<UniqueFile, FreshNameFailure> create_unique_file(const std::filesystem::path& parent,
                                                               const std::string& prefix, const std::string& suffix);

/// A new regular file in `directory` that has no name, open for reading and writing, with the
/// permission bits 0600: it is gone with its last descriptor, whatever ends the process.
core::Result<UniqueFd> create_unnamed_file(const std::filesystem::path& directory);

}  // namespace teskel::platform
