// gzip and bzip2 tar archives: each entry judged by its own header; regular files and
// directories only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "registry/archive_extraction.hpp"
#include "registry/archive_formats.hpp"
#include "registry/decompressed_stream.hpp"
#include "registry/tar_reader.hpp"

namespace teskel::registry::archive {

namespace {

/// The entry's path below the destination: leading "/" and "." components dropped. Empty when
/// no name is left; none when a ".." stands anywhere in it.
std::optional<std::filesystem::path> unpack_path(std::string_view name) {
  std::filesystem::path result;
  while (!name.empty()) {
    const auto cut = name.find('/');
    const std::string_view part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    result /= std::string(part);
  }
  return result;
}

struct timespec entry_time(const TarEntry& entry) {
  return {static_cast<time_t>(entry.mtime_seconds), static_cast<long>(entry.mtime_nanoseconds)};
}

/// A directory's time is set once every entry is written, since writing into it changes it.
struct DirectoryTime {
  std::filesystem::path relative;
  struct timespec mtime;
};

core::Status set_mtime(int fd, struct timespec mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::futimens(fd, times) != 0) return std::unexpected(platform::os_error(errno));
  return {};
}

/// Creates the regular file `relative` anew. Whatever other than a directory stood at its name
/// (an earlier entry of the same path, perhaps read-only) is removed first, never opened.
core::Result<platform::UniqueFd> replace_file(const platform::ConfinedDir& root,
                                              const std::filesystem::path& relative) {
  auto parent = root.create_directories(relative.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string leaf = relative.filename().native();
  if (::unlinkat(parent->get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(platform::os_error(errno));
  const int fd = ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::os_error(errno));
  return platform::UniqueFd(fd);
}

/// Writes one entry whose path has been checked; the failure is the entry's own cause.
core::Status unpack(TarReader& reader, const TarEntry& entry, const std::filesystem::path& relative,
                    const platform::ConfinedDir& root, std::vector<DirectoryTime>& directory_times) {
  const auto mode = static_cast<mode_t>(entry.mode & 0777);
  if (entry.kind == TarEntryKind::directory) {
    auto dir = root.create_directories(relative);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The owner keeps full access so that later entries can be written and the directory removed.
    if (::fchmod(dir->get(), mode | 0700) != 0) return std::unexpected(platform::os_error(errno));
    directory_times.push_back({relative, entry_time(entry)});
    return {};
  }
  auto file = replace_file(root, relative);
  if (!file) return std::unexpected(std::move(file.error()));
  auto read = [&reader](std::span<char> buffer) { return reader.read_data(buffer); };
  if (auto written = platform::copy_to_fd(read, file->get()); !written) return written;
  if (auto timed = set_mtime(file->get(), entry_time(entry)); !timed) return timed;
  if (::fchmod(file->get(), mode) != 0) return std::unexpected(platform::os_error(errno));
  return file->close();
}

/// In archive order, so that the last entry of a directory decides its time.
core::Status set_directory_times(const std::vector<DirectoryTime>& directory_times, const platform::ConfinedDir& root) {
  for (const auto& [relative, mtime] : directory_times) {
    auto dir = root.create_directories(relative);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto timed = set_mtime(dir->get(), mtime); !timed) return timed;
  }
  return {};
}

}  // namespace

core::Status extract_tar(const ArchiveInput& input, TarCompression compression, const platform::ConfinedDir& root) {
  auto stream = decompressing_stream(input.reader(), compression);
  if (!stream) return std::unexpected(std::move(stream.error()).context("reading downloaded tar archive"));
  TarReader reader(**stream);

  std::vector<DirectoryTime> directory_times;
  std::uint64_t total = 0;
  while (true) {
    auto next = reader.next();
    if (!next) return std::unexpected(std::move(next.error()).context("reading tar entry"));
    if (!*next) break;
    const TarEntry& entry = **next;

    if (entry.kind == TarEntryKind::unsupported) {
      return core::fail("agent tar archive contains an unsupported link or special file");
    }
    // Every entry's declared size counts, a directory's too: its data is skipped, never unpacked.
    // (The headers have a bound of their own in the reader.)
    if (entry.size > UINT64_MAX - total) return core::fail("tar archive expanded size overflowed");
    total += entry.size;
    if (total > expansion_limit) return core::fail("agent archive expands beyond the 1 GiB safety limit");

    const auto relative = unpack_path(entry.path);
    if (!relative) return core::fail("tar archive contained a path outside the install directory");
    if (relative->empty()) continue;
    if (auto unpacked = unpack(reader, entry, *relative, root, directory_times); !unpacked) {
      return std::unexpected(std::move(unpacked.error()).context("extracting tar entry"));
    }
  }
  return core::in_context(set_directory_times(directory_times, root), "extracting tar entry");
}

}  // namespace teskel::registry::archive
