// Opens and creates files and directories below one directory without ever leaving it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::platform {

/// A directory below which relative paths are resolved one component at a time with the
/// directory's own descriptor: no component may be a symbolic link, "..", "." or a root, so a
/// path can only ever name something inside the directory, whatever already stands there.
class ConfinedDir {
 public:
  /// Opens `root` (which itself may be reached through links).
  static core::Result<ConfinedDir> open(const std::filesystem::path& root);

  /// Creates the directory `relative` with every missing parent (0777 less the umask) and returns
  /// it opened. The empty path is the root itself. Fails with the system's error, for example
  /// when a component is a symbolic link or a file.
  [[nodiscard]] core::Result<UniqueFd> create_directories(const std::filesystem::path& relative) const;

  /// Creates the parents of `relative` as create_directories does.
  [[nodiscard]] core::Status create_parents(const std::filesystem::path& relative) const;

  /// Opens the regular file `relative` for writing, creating it (0666 less the umask) or
  /// truncating it; its parent must exist. A symbolic link, directory or other special file at
  /// that name is refused, never followed or opened.
  [[nodiscard]] core::Result<UniqueFd> create_file(const std::filesystem::path& relative) const;

  /// Opens `relative` with the open(2) `flags` and `mode` (O_NOFOLLOW and O_CLOEXEC added); its
  /// parent must exist. A symbolic link at any component fails (ELOOP or ENOTDIR), so what is
  /// opened lies inside the directory even while links are swapped in along the way. The empty
  /// path fails with EISDIR.
  [[nodiscard]] core::Result<UniqueFd> open_file(const std::filesystem::path& relative, int flags,
                                                 mode_t mode = 0) const;

  /// Opens the existing directory `relative` (the empty path is the root itself) for use as a
  /// place only (O_PATH): to enter it or to open names below it. Links are refused as above.
  [[nodiscard]] core::Result<UniqueFd> open_directory(const std::filesystem::path& relative) const;

 private:
  explicit ConfinedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  core::Result<UniqueFd> walk(const std::filesystem::path& relative, bool create, int open_flags) const;

  UniqueFd fd_;
};

}  // namespace teskel::platform
