// Splits a byte stream into lines in one reusable buffer, with a cap on the length of a line.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace teskel::acp {

/// The framer of the agent's output: many lines at a high rate, so one buffer is read into and
/// reused, and lines are handed out as views. The extension's commands are framed apart
/// (host::LineSplitter), for the reasons given there.
class LineBuffer {
 public:
  /// `max_line_bytes`: the longest line accepted, not counting its "\n".
  explicit LineBuffer(std::size_t max_line_bytes);

  /// Where the next read may write; never empty while the unfinished line is within the cap.
  std::span<char> free_space();

  /// Marks the first `n` bytes of free_space() as read.
  void commit(std::size_t n) { end_ += n; }

  /// Calls `on_line(std::string_view)` for each complete line, in order, without its "\n" and
  /// without one "\r" before it. The view lives until on_line returns. False when a line is longer
  /// than the cap (lines before it were delivered; the buffer must not be used further).
  template <class OnLine>
  bool take_lines(OnLine&& on_line) {
    char* const data = storage_.data();
    while (true) {
      auto* newline = static_cast<char*>(std::memchr(data + scanned_, '\n', end_ - scanned_));
      if (newline == nullptr) {
        scanned_ = end_;
        break;
      }
      const auto at = static_cast<std::size_t>(newline - data);
      if (at - begin_ > max_line_bytes_) return false;
      std::string_view line(data + begin_, at - begin_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      begin_ = scanned_ = at + 1;
      on_line(line);
    }
    if (end_ - begin_ > max_line_bytes_) return false;
    if (begin_ == end_) begin_ = scanned_ = end_ = 0;
    if (storage_.size() > max_kept_size) release_room();
    return true;
  }

  /// At end of stream: the last line when it had no "\n" (same trimming as take_lines).
  std::optional<std::string_view> finish();

 private:
  /// The initial size, and the most the buffer keeps once no long line needs its room.
  static constexpr std::size_t initial_size = 64 * 1024;
  static constexpr std::size_t max_kept_size = 16 * initial_size;

  /// Moves the unfinished line to a buffer of the initial size when it fits there.
  void release_room();

  std::size_t max_line_bytes_;
  std::vector<char> storage_;
  std::size_t begin_ = 0;    // first byte of the unfinished line
  std::size_t scanned_ = 0;  // bytes before this hold no "\n" of the unfinished line
  std::size_t end_ = 0;      // end of the bytes read
};

}  // namespace teskel::acp
