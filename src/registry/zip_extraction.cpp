// ZIP archives: read with libzip from memory or from the downloaded file, entries in
// central-directory order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "registry/archive_extraction.hpp"
#include "registry/archive_formats.hpp"

namespace teskel::registry::archive {

namespace {

struct ArchiveCloser {
  // zip_discard closes without writing anything back, which is all a read-only archive needs.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ArchiveCloser>;
using ZipEntry = std::unique_ptr<zip_file_t, EntryCloser>;

// Made-by host codes from the ZIP format: 0 is MS-DOS/FAT and 3 is Unix.
constexpr std::uint8_t system_ms_dos = 0;
constexpr std::uint8_t system_unix = 3;

/// libzip's error as the innermost cause; the error object is released.
core::Error zip_failure(zip_error_t* error) {
  // The message is copied before zip_error_fini, which releases the error's storage, including the
  // string that zip_error_strerror returned.
  core::Error result(zip_error_strerror(error));
  zip_error_fini(error);
  return result;
}

/// libzip's source over the input: its own stream of the file, or the bytes in memory.
zip_source_t* open_source(const ArchiveInput& input, zip_error_t* error) {
  // With the free flag 0, libzip never frees the bytes, so the input's memory must outlive the
  // archive.
  if (!input.is_file()) return zip_source_buffer_create(input.bytes().data(), input.bytes().size(), 0, error);
  // A duplicate descriptor lets the source's fclose close only the copy, leaving input.fd() open;
  // the copy shares the file offset, and the source reads from offset 0 to the end.
  const int fd = ::fcntl(input.fd(), F_DUPFD_CLOEXEC, 0);
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (file == nullptr) {
    // errno is saved before close can overwrite it.
    const int failure = errno;
    if (fd >= 0) ::close(fd);
    zip_error_set(error, ZIP_ER_OPEN, failure);
    return nullptr;
  }
  zip_source_t* source = zip_source_filep_create(file, 0, -1, error);
  if (source == nullptr) std::fclose(file);  // on success the source owns it
  return source;
}

core::Result<ZipArchive> open_archive(const ArchiveInput& input) {
  zip_error_t error;
  zip_error_init(&error);
  const auto size = input.size();
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size == 0) {
    // libzip would take empty data for an empty archive; an empty download is not a ZIP file.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    return std::unexpected(zip_failure(&error));
  }
  zip_source_t* source = open_source(input, &error);
  if (source == nullptr) return std::unexpected(zip_failure(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // When zip_open_from_source fails, the source is still the caller's to free; on success the
    // archive owns it.
    zip_source_free(source);
    return std::unexpected(zip_failure(&error));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

/// Copies the entry's content into `fd`, never more than it declared.
core::Status copy_entry(zip_file_t* entry, int fd, std::uint64_t declared) {
  // Data is copied in 64 KiB chunks.
  std::vector<char> buffer(64 * 1024);
  std::uint64_t written = 0;
  while (true) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) return core::fail(zip_file_strerror(entry));
    if (got == 0) return {};
    auto chunk = std::span<const char>(buffer.data(), static_cast<std::size_t>(got));
    // An entry that inflates past its declared size lies about it: the declared sizes are what
    // the expansion limit counted, so nothing beyond them is written.
    const bool overruns = chunk.size() > declared - written;
    // Example: with declared 10 and a first chunk of 64 bytes, 10 bytes are written and then the
    // copy fails. An entry that ends short of its size ends normally at a zero read.
    if (overruns) chunk = chunk.first(static_cast<std::size_t>(declared - written));
    if (auto status = platform::write_all(fd, chunk); !status) return status;
    written += chunk.size();
    if (overruns)
      return core::fail("entry data is larger than its declared size of " + std::to_string(declared) + " bytes");
  }
}

// Names ending in either separator are directory entries.
bool is_directory_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

}  // namespace

std::optional<std::filesystem::path> confined_zip_name(std::string_view stored_name) {
  // An embedded NUL would cut the name short at the system-call boundary.
  if (stored_name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = stored_name;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);  // a drive prefix
  }
  std::vector<std::string_view> names;
  while (!rest.empty()) {
    // Both separators split, so "C:\x\..\y/./z" yields "y/z"; a ".." with nothing left to remove,
    // as in "a/../../b", rejects the name, and a name made only of separators yields an empty
    // path.
    const auto cut = rest.find_first_of("/\\");
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;  // a root, a doubled separator, a "."
    if (name == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::filesystem::path result;
  for (const auto name : names) result /= std::string(name);
  return result;
}

std::optional<std::uint32_t> zip_unix_mode(std::uint8_t made_by_system, std::uint32_t external_attributes) {
  if (external_attributes == 0) return std::nullopt;
  // A non-zero upper half holds the Unix st_mode that the archiving tool stored.
  if ((external_attributes >> 16) != 0) return external_attributes >> 16;
  if (made_by_system == system_unix) return 0;
  if (made_by_system != system_ms_dos) return std::nullopt;
  // Bit 0x10 is the DOS directory attribute and 0x01 is read-only; 0xc16d is 0140555, which keeps
  // the type bits and r-x. Example: attributes 0x21 give 0100664 & 0140555 = 0100444.
  std::uint32_t mode = (external_attributes & 0x10) != 0 ? 0x41fd : 0x81b4;  // 040775 : 0100664
  if ((external_attributes & 0x01) != 0) mode &= 0xc16d;                     // read-only: no write bits
  return mode;
}

core::Status extract_zip(const ArchiveInput& input, const std::filesystem::path& destination,
                         const platform::ConfinedDir& root) {
  auto opened = open_archive(input);
  if (!opened) return std::unexpected(std::move(opened.error()).context("opening downloaded ZIP archive"));
  zip_t* archive = opened->get();

  // Entries are read by index, in central-directory order.
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::uint64_t total = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto i = static_cast<zip_uint64_t>(index);
    const std::string entry_label = "reading ZIP entry " + std::to_string(i);
    ZipEntry entry(zip_fopen_index(archive, i, 0));
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Both name and size must be valid in the stat, since every later step uses them.
    if (!entry || zip_stat_index(archive, i, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0) {
      return std::unexpected(core::Error(zip_strerror(archive)).context(entry_label));
    }

    const std::uint64_t declared = stat.size;
    // Overflow is checked before the add; every declared size, directories included, counts toward
    // the limit.
    if (declared > UINT64_MAX - total) return core::fail("ZIP archive expanded size overflowed");
    total += declared;
    if (total > expansion_limit) return core::fail("agent archive expands beyond the 1 GiB safety limit");

    const std::string_view stored_name = stat.name;
    const auto relative = confined_zip_name(stored_name);
    if (!relative) return core::fail("unsafe path in ZIP entry " + std::string(stored_name));
    // The joined path is used only in messages; all writes go through root with the relative name.
    const std::filesystem::path target = destination / *relative;

    // Directory entries are opened too, but only their directories are created.
    if (is_directory_name(stored_name)) {
      auto made = root.create_directories(*relative);
      if (!made) return std::unexpected(std::move(made.error()));
      continue;
    }
    if (auto made = root.create_parents(*relative); !made) return made;
    auto file = root.create_file(*relative);
    if (!file) return std::unexpected(std::move(file.error()).context("creating " + target.string()));
    if (auto copied = copy_entry(entry.get(), file->get(), declared); !copied) {
      return std::unexpected(std::move(copied.error()).context("extracting " + target.string()));
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // If the attributes cannot be read, the file keeps the mode it was created with.
    if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) == 0) {
      if (const auto mode = zip_unix_mode(system, attributes)) {
        // Only the permission bits; set-id and sticky bits from a download are not kept.
        if (::fchmod(file->get(), static_cast<mode_t>(*mode & 0777)) != 0)
          return std::unexpected(platform::os_error(errno));
      }
    }
    // Close is checked separately so that a failure on close still fails the extraction, naming
    // the target.
    if (auto closed = file->close(); !closed) {
      return std::unexpected(std::move(closed.error()).context("extracting " + target.string()));
    }
  }
  return {};
}

}  // namespace teskel::registry::archive
