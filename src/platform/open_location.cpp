// Where an open descriptor lies: the kernel's name for it in /proc, or a climb by ".." without /proc.
#include "platform/open_location.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "platform/confined_dir.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::platform {

namespace {

/// What a directory is, whatever it is called: its device and inode.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

core::Result<Identity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  return Identity{info.st_dev, info.st_ino};
}

}  // namespace

core::Result<std::string> descriptor_path(int fd) {
  std::array<char, PATH_MAX + 1> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n < 0) return std::unexpected(os_error(errno));
  return std::string(target.data(), static_cast<std::size_t>(n));
}

core::Result<bool> directory_lies_within(int dir, const std::string& root) {
  auto top = ConfinedDir::open("/");
  if (!top) return std::unexpected(std::move(top.error()));
  auto root_dir = top->open_directory(std::filesystem::path(root).relative_path());
  if (!root_dir) return std::unexpected(std::move(root_dir.error()));
  auto wanted = identity_of(root_dir->get());
  if (!wanted) return std::unexpected(std::move(wanted.error()));

  UniqueFd climbed;
  int at = dir;
  auto here = identity_of(at);
  while (here && *here != *wanted) {
    UniqueFd up(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return std::unexpected(os_error(errno));
    auto parent = identity_of(up.get());
    // Only the top of the tree is its own parent; so is a directory mounted below itself, which
    // is then taken as outside rather than confirmed.
    if (parent && *parent == *here) return false;
    climbed = std::move(up);
    at = climbed.get();
    here = std::move(parent);
  }
  if (!here) return std::unexpected(std::move(here.error()));
  return true;
}

}  // namespace teskel::platform
