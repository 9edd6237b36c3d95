// Walks the blocks of an uncompressed tar stream: each entry's own header and its data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace teskel::registry::archive {

/// A forward-only stream of bytes, such as a decompressor's output.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `buffer.size()` bytes; 0 only at the end of the stream.
  virtual core::Result<std::size_t> read(std::span<char> buffer) = 0;
};

/// What an entry is, decided by its header's own type flag: a regular file ('0' or a zero byte),
/// a directory ('5', or a regular file's flag on a path that ends in "/"), or anything else
/// (links, devices, FIFOs, contiguous and sparse files, PAX global headers and every flag that
/// this reader does not know).
enum class TarEntryKind { file, directory, unsupported };

/// The kind of an entry whose header carries `type_flag`. The metadata flags ('x', 'L', 'K')
/// never reach here: the reader applies or skips them.
TarEntryKind tar_entry_kind(char type_flag);

struct TarEntry {
  TarEntryKind kind = TarEntryKind::unsupported;
  char type_flag = 0;
  std::string path;                // the stored path: PAX "path", else a GNU long name, else the header's own
  std::uint64_t size = 0;          // bytes of data after the header: PAX "size", else the header's
  std::uint32_t mode = 0;          // the header's mode field
  std::int64_t mtime_seconds = 0;  // PAX "mtime", else the header's
  std::uint32_t mtime_nanoseconds = 0;
};

/// All the header bytes of one archive (header blocks, extended headers' data and its padding)
/// may add up to this much, exactly this much passing. Real archives stay far below it: 512 bytes
/// an entry, about 1.5 KiB with a PAX or long-name header of its own, which gives room for over
/// 170,000 entries, more than any agent's distribution holds. It keeps a small download of
/// well-compressed headers from being inflated and walked for gigabytes.
inline constexpr std::uint64_t tar_headers_limit = std::uint64_t{256} << 20;

/// Reads a tar archive the way POSIX and GNU tar write it: 512-byte headers with their checksum
/// checked, octal or base-256 numbers, ustar name prefixes, PAX extended headers ('x', applied to
/// the entry after them; an empty "path" leaves the entry without a name), GNU long names ('L',
/// applied; 'K' skipped); all the headers of one entry may take up 1 MiB, and those of the whole
/// archive tar_headers_limit. The archive ends at the first
/// all-zero header block, or after an entry where the stream ends or breaks off inside a block.
/// Every entry's data is skipped by its declared size, whatever its kind, so no data block is
/// ever read as a header. Entries with a PAX sparse map are unsupported.
class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  /// The next entry, after skipping what is left of the previous entry's data; none at the end.
  core::Result<std::optional<TarEntry>> next();

  /// Reads up to `buffer.size()` bytes of the current entry's data; 0 once all of it was read.
  core::Result<std::size_t> read_data(std::span<char> buffer);

 private:
  core::Result<std::size_t> read_full(std::span<char> buffer);
  core::Status skip(std::uint64_t count);
  core::Result<std::string> read_extension(std::uint64_t size);
  /// Adds `count` header bytes to the archive's total; fails past tar_headers_limit.
  core::Status count_header_bytes(std::uint64_t count);

  ByteSource& source_;
  std::uint64_t data_left_ = 0;
  std::uint64_t padding_left_ = 0;
  std::uint64_t entries_read_ = 0;
  std::uint64_t header_bytes_read_ = 0;
};

// The field readers below are exposed for their tests.

/// A numeric header field: octal digits (leading spaces allowed, ended by a space, a zero byte or
/// the field's end; an empty field is 0) or, when the first byte's high bit is set, a base-256
/// big-endian two's complement number. Fails on anything else or outside the signed 64-bit range.
core::Result<std::int64_t> tar_number(std::span<const char> field);

/// The records of a PAX extended header that this reader uses.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime_seconds;
  std::uint32_t mtime_nanoseconds = 0;
  bool sparse = false;  // a "GNU.sparse." record: the data holds a sparse map, not the file
};

/// Applies the records of `data` ("<length> <key>=<value>\n" each) to `records`; a later record
/// overrides an earlier one and an empty value removes the key, except that an empty "path" stays
/// as it is (its entry has no name and is skipped). Fails on a malformed record.
core::Status read_pax_records(std::string_view data, PaxRecords& records);

}  // namespace teskel::registry::archive
