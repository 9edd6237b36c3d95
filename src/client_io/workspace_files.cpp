// Canonical paths, and reads, in-place writes and working directories opened beneath the root.
#include "client_io/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/utf8.hpp"
#include "platform/confined_dir.hpp"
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

/// Where an open descriptor really lies, as the kernel names it.
core::Result<std::string> opened_path(int fd) {
  std::array<char, PATH_MAX + 1> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n < 0) return std::unexpected(platform::os_error(errno));
  return std::string(target.data(), static_cast<std::size_t>(n));
}

/// The opening walked down from the root, but a directory on the way may have been moved out of
/// the workspace meanwhile: the descriptor's own path settles where it lies.
core::Status still_inside(int fd, const std::string& requested, const std::string& root, const std::string& context) {
  auto real = opened_path(fd);
  if (!real) return std::unexpected(std::move(real.error()).context(context));
  if (!lies_under(*real, root)) return std::unexpected(outside_workspace(requested, root));
  return {};
}

/// A regular file, still inside the root.
core::Status check_opened(int fd, const std::string& requested, const std::string& root, const std::string& context) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(platform::os_error(errno).context(context));
  if (S_ISDIR(info.st_mode)) return std::unexpected(platform::os_error(EISDIR).context(context));
  // A fifo or a device could hold a pool thread forever or fill the memory.
  if (!S_ISREG(info.st_mode)) return std::unexpected(core::Error("not a regular file").context(context));
  return still_inside(fd, requested, root, context);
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
/// them cannot run out of space once the old content is being overwritten. A file system that
/// cannot reserve (EOPNOTSUPP) is written without the guarantee, as nothing else keeps the file in
/// place.
core::Status reserve(int fd, std::size_t length) {
  if (length == 0) return {};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(platform::os_error(errno));
  int result = 0;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP) return {};
  const int error = errno;
  // Some file systems keep what they reserved before they ran out; cutting at the unchanged size
  // gives it back, so a write that failed does not leave the disk fuller than it found it.
  [[maybe_unused]] const int released = ::ftruncate(fd, before.st_size);
  return std::unexpected(platform::os_error(error));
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

core::Error outside_workspace(const std::string& path, const std::string& root) {
  return core::Error("path " + path + " is outside workspace " + root);
}

core::Result<platform::UniqueFd> open_file_to_read(const std::string& requested, const std::string& canonical,
                                                   const std::string& root) {
  const std::string context = "reading " + canonical;
  auto file = open_below(canonical, root, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(std::move(file.error()).context(context));
  if (auto checked = check_opened(file->get(), requested, root, context); !checked) {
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
  // Not O_TRUNC: nothing is cut before the file is known to be a regular file inside the root and
  // the new content is known to fit. Written in place, so that hard links, the owner and the
  // permission bits stay.
  auto file = open_below(*target, root, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
  if (!file) return std::unexpected(std::move(file.error()).context(context));
  const int fd = file->get();
  if (auto checked = check_opened(fd, path, root, context); !checked) return checked;
  if (auto reserved = reserve(fd, content.size()); !reserved) {
    return std::unexpected(std::move(reserved.error()).context(context));
  }
  if (auto written = platform::write_all(fd, content); !written) {
    return std::unexpected(std::move(written.error()).context(context));
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    return std::unexpected(platform::os_error(errno).context(context));
  }
  if (auto closed = file->close(); !closed) return std::unexpected(std::move(closed.error()).context(context));
  return {};
}

core::Result<platform::UniqueFd> open_working_directory(const std::string& requested, const std::string& canonical,
                                                        const std::string& root, const std::string& context) {
  auto root_dir = platform::ConfinedDir::open(root);
  if (!root_dir) return std::unexpected(std::move(root_dir.error()).context(context));
  auto dir = root_dir->open_directory(below_root(canonical, root));
  if (!dir) return std::unexpected(std::move(dir.error()).context(context));
  if (auto inside = still_inside(dir->get(), requested, root, context); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  return dir;
}

}  // namespace teskel::client_io
