// Canonical paths, and reads, in-place writes and working directories opened beneath the root.
#include "client_io/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/utf8.hpp"
#include "platform/confined_dir.hpp"
#include "platform/open_location.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::client_io {

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

/// The part of `canonical` below `root`, which it lies under; empty for the root itself.
std::filesystem::path below_root(const std::string& canonical, const std::string& root) {
  return canonical.substr(std::min(canonical.size(), root == "/" ? 1 : root.size() + 1));
}

/// Opens the file `canonical` under `root` from a descriptor of the root.
core::Result<platform::UniqueFd> open_below(const std::string& canonical, const std::string& root, int flags,
                                            mode_t mode) {
  auto dir = platform::ConfinedDir::open(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return dir->open_file(below_root(canonical, root), flags, mode);
}

/// Whether the open `fd`, opened at the canonical path `opened_at`, lies under `root` now. The kernel
/// names its path in /proc. Without /proc, a directory climbs to the root by itself; a file's
/// directory, opened again beneath the root, must lie inside and still hold that very file.
core::Result<bool> lies_inside(int fd, const std::string& opened_at, const std::string& root) {
  if (auto real = platform::descriptor_path(fd)) return lies_under(*real, root);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(platform::os_error(errno));
  if (S_ISDIR(opened.st_mode)) return platform::directory_lies_within(fd, root);
  const std::filesystem::path place = below_root(opened_at, root);
  auto root_dir = platform::ConfinedDir::open(root);
  if (!root_dir) return std::unexpected(std::move(root_dir.error()));
  auto dir = root_dir->open_directory(place.parent_path());
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto within = platform::directory_lies_within(dir->get(), root);
  if (!within || !*within) return within;
  struct stat named {};
  if (::fstatat(dir->get(), place.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(platform::os_error(errno));
  }
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

/// The opening walked down from the root, but a directory on the way may have been moved out of
/// the workspace meanwhile: where the descriptor lies now settles it.
core::Status still_inside(int fd, const std::string& requested, const std::string& opened_at, const std::string& root,
                          const std::string& context) {
  auto inside = lies_inside(fd, opened_at, root);
  if (!inside) return std::unexpected(std::move(inside.error()).context(context));
  if (!*inside) return std::unexpected(outside_workspace(requested, root));
  return {};
}

/// A regular file, still inside the root.
core::Status check_opened(int fd, const std::string& requested, const std::string& opened_at, const std::string& root,
                          const std::string& context) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(platform::os_error(errno).context(context));
  if (S_ISDIR(info.st_mode)) return std::unexpected(platform::os_error(EISDIR).context(context));
  // A fifo or a device could hold a pool thread forever or fill the memory.
  if (!S_ISREG(info.st_mode)) return std::unexpected(core::Error("not a regular file").context(context));
  return still_inside(fd, requested, opened_at, root, context);
}

/// Where a write of `path` lands: the canonical file that stands there (a link followed), or,
/// when nothing does, the last name in the canonical parent directory.
core::Result<std::string> write_target(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return canonicalize(path);
  if (errno != ENOENT) return std::unexpected(platform::os_error(errno));
  if (path.back() == '/') return std::unexpected(platform::os_error(EISDIR));  // as open(2) with O_CREAT
  const std::size_t slash = path.rfind('/');
  auto parent = canonicalize(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (!parent) return parent;
  if (*parent != "/") *parent += '/';
  return *parent + path.substr(slash + 1);
}

/// Reserves the blocks of the first `length` bytes, leaving the size as it is, so that writing
/// them cannot run out of space once the old content is being overwritten. Where reserving is not
/// supported (see reservation_unsupported) the file is written without the guarantee, as nothing
/// else keeps it in place.
core::Status reserve(int fd, std::size_t length) {
  if (length == 0) return {};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(platform::os_error(errno));
  int result = 0;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0 || reservation_unsupported(errno)) return {};
  const int error = errno;
  // Some file systems keep what they reserved before they ran out; cutting at the unchanged size
  // gives it back, so a write that failed does not leave the disk fuller than it found it.
  [[maybe_unused]] const int released = ::ftruncate(fd, before.st_size);
  return std::unexpected(platform::os_error(error));
}

/// The file that a write lands on, opened in its directory, and whether this write created it.
struct WriteTarget {
  platform::UniqueFd dir;
  std::string name;
  platform::UniqueFd file;
  bool created = false;
  struct stat identity {};  ///< of the created file, to know it again under its name
};

/// Opens the file `target` (canonical, under `root`) for writing, creating it when it is missing.
/// Not O_TRUNC: nothing is cut before the file is known to be a regular file inside the root and the
/// new content is known to fit.
core::Result<WriteTarget> open_write_target(const std::string& target, const std::string& root) {
  const std::filesystem::path place = below_root(target, root);
  if (place.empty()) return std::unexpected(platform::os_error(EISDIR));  // the root itself
  auto root_dir = platform::ConfinedDir::open(root);
  if (!root_dir) return std::unexpected(std::move(root_dir.error()));
  auto dir = root_dir->open_directory(place.parent_path());
  if (!dir) return std::unexpected(std::move(dir.error()));
  WriteTarget opened;
  opened.dir = std::move(*dir);
  opened.name = place.filename().native();
  constexpr int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  // An existing file is opened as it is; a missing one is created exclusively, so that this write
  // knows the file to be its own. Another writer may create or remove the name in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(opened.dir.get(), opened.name.c_str(), flags);
    if (fd >= 0) {
      opened.file = platform::UniqueFd(fd);
      return opened;
    }
    if (errno != ENOENT) break;
    fd = ::openat(opened.dir.get(), opened.name.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      opened.file = platform::UniqueFd(fd);
      // Only a file known again by its identity is ever taken away after a failure.
      opened.created = ::fstat(fd, &opened.identity) == 0;
      return opened;
    }
    if (errno != EEXIST) break;
  }
  return std::unexpected(platform::os_error(errno));
}

/// Takes a file that a failed write created away again, so that the workspace is as it was; only
/// while the name still holds that very file.
void remove_created(const WriteTarget& target) {
  struct stat named {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (named.st_dev != target.identity.st_dev || named.st_ino != target.identity.st_ino) return;
  [[maybe_unused]] const int removed = ::unlinkat(target.dir.get(), target.name.c_str(), 0);
}

/// Writes `content` over the opened file in place, then cuts it at the new length.
core::Status write_in_place(WriteTarget& target, const std::string& requested, const std::string& canonical,
                            const std::string& root, const std::string& content, const std::string& context) {
  const int fd = target.file.get();
  if (auto checked = check_opened(fd, requested, canonical, root, context); !checked) return checked;
  if (auto reserved = reserve(fd, content.size()); !reserved) {
    return std::unexpected(std::move(reserved.error()).context(context));
  }
  if (auto written = platform::write_all(fd, content); !written) {
    return std::unexpected(std::move(written.error()).context(context));
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    return std::unexpected(platform::os_error(errno).context(context));
  }
  if (auto closed = target.file.close(); !closed) return std::unexpected(std::move(closed.error()).context(context));
  return {};
}

}  // namespace

core::Result<std::string> canonicalize(const std::string& path) {
  if (holds_nul(path)) return std::unexpected(platform::os_error(EINVAL));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(platform::os_error(errno));
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

bool lies_under(const std::string& path, const std::string& root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

bool reservation_unsupported(int error) {
  switch (error) {
    case EOPNOTSUPP:  // the file system's answer (ENOTSUP is the same number on Linux)
    case ENOSYS:      // a seccomp filter's usual answer, or a kernel without the call
    case EPERM:       // a seccomp filter's other answer; a file that cannot be written fails its write
    case EINVAL:      // file systems that take the call but not this use of it
      return true;
    default: return false;
  }
}

core::Error outside_workspace(const std::string& path, const std::string& root) {
  return core::Error("path " + path + " is outside workspace " + root);
}

core::Result<platform::UniqueFd> open_file_to_read(const std::string& requested, const std::string& canonical,
                                                   const std::string& root) {
  const std::string context = "reading " + canonical;
  auto file = open_below(canonical, root, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(std::move(file.error()).context(context));
  if (auto checked = check_opened(file->get(), requested, canonical, root, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return file;
}

core::Status write_whole_file(const std::string& path, const std::string& content, const std::string& root) {
  const std::string context = "writing " + path;
  if (holds_nul(path)) return std::unexpected(platform::os_error(EINVAL).context(context));
  auto target = write_target(path);
  if (!target) return std::unexpected(std::move(target.error()).context(context));
  if (!lies_under(*target, root)) return std::unexpected(outside_workspace(path, root));
  // Written in place, so that hard links, the owner and the permission bits stay.
  auto opened = open_write_target(*target, root);
  if (!opened) return std::unexpected(std::move(opened.error()).context(context));
  auto written = write_in_place(*opened, path, *target, root, content, context);
  if (!written && opened->created) remove_created(*opened);
  return written;
}

core::Result<platform::UniqueFd> open_working_directory(const std::string& requested, const std::string& canonical,
                                                        const std::string& root, const std::string& context) {
  auto root_dir = platform::ConfinedDir::open(root);
  if (!root_dir) return std::unexpected(std::move(root_dir.error()).context(context));
  auto dir = root_dir->open_directory(below_root(canonical, root));
  if (!dir) return std::unexpected(std::move(dir.error()).context(context));
  if (auto inside = still_inside(dir->get(), requested, canonical, root, context); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  return dir;
}

}  // namespace teskel::client_io
