// Finding a read's lines in a file, and escaping them into its answer, one piece of the file at a time.
#include "client_io/text_file_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/utf8.hpp"
#include "json/string_escape.hpp"
#include "platform/os_error.hpp"

namespace teskel::client_io {

namespace {

/// Reads up to `size` bytes at `offset` into `to`, fewer only at the file's end.
core::Result<std::size_t> read_at(int fd, std::uint64_t offset, char* to, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, to + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

/// Counts the selected lines off as their ends go by.
class LineWindow {
 public:
  LineWindow(std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit)
      : skip_(line && *line > 0 ? *line - 1 : 0), take_(limit.value_or(std::numeric_limits<std::uint32_t>::max())) {
    if (skip_ == 0) open_at(0);
  }

  /// A line ends just before `next` (the offset after its "\n").
  void line_ended(std::uint64_t next) {
    if (range_.end) return;
    if (!range_.begin) {
      if (--skip_ == 0) open_at(next);
    } else if (--take_ == 0) {
      range_.end = next;
    }
  }

  [[nodiscard]] bool complete() const { return range_.end.has_value(); }

  /// The range once the file ended at `size`: a window still open runs to the end.
  [[nodiscard]] FileRange finish(std::uint64_t size) const {
    const std::uint64_t begin = range_.begin.value_or(size);
    return FileRange{begin, range_.end.value_or(size)};
  }

 private:
  void open_at(std::uint64_t offset) {
    range_.begin = offset;
    if (take_ == 0) range_.end = offset;
  }

  struct {
    std::optional<std::uint64_t> begin;
    std::optional<std::uint64_t> end;
  } range_;
  std::uint64_t skip_;
  std::uint64_t take_;
};

}  // namespace

core::Result<FileRange> scan_text_file(int fd, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit,
                                       std::size_t piece_bytes) {
  const bool whole = !line && !limit;
  LineWindow window(line, limit);
  std::string buffer(piece_bytes + 3, '\0');  // room for a character carried from the piece before
  std::size_t carried = 0;
  std::uint64_t offset = 0;  // where buffer[0] lies in the file
  while (true) {
    auto got = read_at(fd, offset + carried, buffer.data() + carried, piece_bytes);
    if (!got) return std::unexpected(std::move(got.error()));
    const std::size_t filled = carried + *got;
    const std::string_view bytes(buffer.data(), filled);
    const bool at_end = *got == 0;
    const std::size_t checked = at_end ? filled : core::utf8_whole_prefix_length(bytes);
    if (!core::is_valid_utf8(bytes.substr(0, checked))) return core::fail("the file is not valid UTF-8");
    // A carried character holds no "\n" (its bytes are all from 0x80), so each line end is seen once.
    for (std::size_t from = 0; !whole && !window.complete();) {
      const void* found = std::memchr(bytes.data() + from, '\n', checked - from);
      if (found == nullptr) break;
      from = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
      window.line_ended(offset + from);
    }
    if (at_end) return whole ? FileRange{0, offset + filled} : window.finish(offset + filled);
    carried = filled - checked;
    std::memmove(buffer.data(), buffer.data() + checked, carried);
    offset += checked;
  }
}

core::Result<std::size_t> append_escaped_piece(int fd, std::uint64_t offset, std::uint64_t end, std::size_t piece_bytes,
                                               std::string& out) {
  if (offset >= end) return 0;
  // Three bytes more than the piece: room to finish a character that its end would cut.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes + 3, end - offset));
  thread_local std::string buffer;
  buffer.resize(wanted);
  auto got = read_at(fd, offset, buffer.data(), wanted);
  if (!got) return got;
  // The range's last piece, or a file that has become shorter, ends with what it has.
  const bool reaches_end = *got < wanted || offset + *got == end;
  return json::append_escaped_front(std::string_view(buffer.data(), *got), reaches_end, piece_bytes, out);
}

}  // namespace teskel::client_io
