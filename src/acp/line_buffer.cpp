// The line buffer's growth and compaction.
#include "acp/line_buffer.hpp"

#include <algorithm>

namespace teskel::acp {

LineBuffer::LineBuffer(std::size_t max_line_bytes)
    : max_line_bytes_(max_line_bytes), storage_(std::min(initial_size, max_line_bytes + 1)) {}

std::span<char> LineBuffer::free_space() {
  if (end_ == storage_.size() && begin_ > 0) {
    // Move the unfinished line to the front rather than growing.
    std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (end_ == storage_.size()) {
    // A line plus its "\n" needs at most max_line_bytes_ + 1 bytes.
    const std::size_t limit = max_line_bytes_ + 1;
    const std::size_t grown = storage_.size() > limit / 2 ? limit : storage_.size() * 2;
    storage_.resize(std::max(grown, storage_.size()));
  }
  return {storage_.data() + end_, storage_.size() - end_};
}

std::optional<std::string_view> LineBuffer::finish() {
  if (begin_ == end_) return std::nullopt;
  std::string_view line(storage_.data() + begin_, end_ - begin_);
  begin_ = end_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void LineBuffer::release_room() {
  // One huge message must not pin its buffer for the rest of the connection, also when the next
  // line has begun in the same read.
  const std::size_t unfinished = end_ - begin_;
  if (unfinished > initial_size) return;
  std::vector<char> smaller(initial_size);
  std::memcpy(smaller.data(), storage_.data() + begin_, unfinished);
  storage_.swap(smaller);
  scanned_ -= begin_;
  begin_ = 0;
  end_ = unfinished;
}

}  // namespace teskel::acp
