// The lines a file read selects, found and then escaped piece by piece: the file is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace teskel::client_io {

/// The bytes [begin, end) of a file that a read selected.
struct FileRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

/// Reads the open file `fd` from its start to its end, `piece_bytes` at a time, checks that it is
/// UTF-8, and finds the bytes of the lines that `line` (1-based; the first when absent) and `limit`
/// (at most that many lines; all when absent) select. A line ends just after its "\n" and keeps it
/// ("\r" included); a last piece without "\n" is a line too; with neither bound the range is the
/// whole file. A `line` of 0 is the caller's to refuse. Blocks. Fails with the OS error of a read,
/// or with "the file is not valid UTF-8".
core::Result<FileRange> scan_text_file(int fd, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit,
                                       std::size_t piece_bytes);

/// Appends to `out` the JSON string form (quotes left out) of up to `piece_bytes` bytes of `fd`
/// from `offset` on, not past `end`, written exactly as the JSON writer writes them; yields how
/// many bytes of the file it took, 0 once `offset` reached `end` or the file ended. A character
/// cut by the piece's end is left for the next piece; should the file have changed since it was
/// scanned, what is no longer UTF-8 becomes U+FFFD. Blocks. Fails with the OS error of the read.
core::Result<std::size_t> append_escaped_piece(int fd, std::uint64_t offset, std::uint64_t end, std::size_t piece_bytes,
                                               std::string& out);

}  // namespace teskel::client_io
