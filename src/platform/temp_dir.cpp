// Fresh names beside other files: temporary directories removed unless released, and new files
// that no other writer can share.
#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace teskel::platform {

namespace {

std::string random_name(const std::string& prefix, std::size_t random_length, const std::string& suffix) {
  static constexpr char name_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  for (std::size_t i = 0; i < random_length; ++i) name += name_alphabet[::arc4random_uniform(sizeof name_alphabet - 1)];
  return name + suffix;
}

/// Calls `make(path)` on fresh random names until one is not taken yet. Creating a name fails on
/// any existing entry, so a name that someone else took is simply tried again.
template <class Make>
std::expected<std::filesystem::path, FreshNameFailure> claim_fresh_name(const std::filesystem::path& parent,
                                                                        const std::string& prefix,
                                                                        std::size_t random_length,
                                                                        const std::string& suffix, Make make) {
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = parent / random_name(prefix, random_length, suffix);
    if (make(path)) return path;
    if (errno != EEXIST) return std::unexpected(FreshNameFailure{std::move(path), errno});
  }
  return std::unexpected(FreshNameFailure{std::move(path), EEXIST});
}

/// True when `fd` is what stands at `path`, still linked into the file system.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

core::Result<TempDir> TempDir::create(const std::filesystem::path& parent, const std::string& prefix,
                                      std::size_t random_length) {
  // Until its lock is held, a new directory looks abandoned: a cleaner may remove it in that moment.
  // It then waits for the cleaner to finish, finds its directory gone, and takes another name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = claim_fresh_name(parent, prefix, random_length, "",
                                 [](const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0777) == 0; });
    if (!path) return std::unexpected(os_error(path.error().errnum));
    UniqueFd lock(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) {
      if (errno == ENOENT) continue;
      const int failure = errno;
      std::error_code ignored;
      std::filesystem::remove_all(*path, ignored);
      return std::unexpected(os_error(failure));
    }
    // Where the file system keeps no such locks, no cleaner can take the lock either, and nothing
    // is ever removed as abandoned: the directory is used without one.
    while (::flock(lock.get(), LOCK_SH) != 0 && errno == EINTR) {
    }
    if (still_named(lock.get(), *path)) return TempDir(std::move(*path), std::move(lock));
  }
  return std::unexpected(os_error(ENOENT));
}

bool TempDir::remove_if_abandoned(const std::filesystem::path& path) {
  UniqueFd held(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return false;  // in use, or nothing to remove
  if (!still_named(held.get(), path)) return false;
  // The lock stays ours until the directory is gone, so that its creator, had it just made it,
  // finds it removed once it gets the lock.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  return true;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::expected<UniqueFile, FreshNameFailure> create_unique_file(const std::filesystem::path& parent,
                                                               const std::string& prefix, const std::string& suffix) {
  UniqueFd fd;
  auto path = claim_fresh_name(parent, prefix, 6, suffix, [&](const std::filesystem::path& p) {
    fd = UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    return static_cast<bool>(fd);
  });
  if (!path) return std::unexpected(std::move(path.error()));
  return UniqueFile{std::move(*path), std::move(fd)};
}

core::Result<UniqueFd> create_unnamed_file(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(os_error(errno));
  // A file system without unnamed files: a fresh name, removed at once.
  auto path = claim_fresh_name(directory, ".unnamed-", 6, "", [&](const std::filesystem::path& p) {
    fd = UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return static_cast<bool>(fd);
  });
  if (!path) return std::unexpected(os_error(path.error().errnum));
  if (::unlink(path->c_str()) != 0) return std::unexpected(os_error(errno));
  return fd;
}

}  // namespace teskel::platform
