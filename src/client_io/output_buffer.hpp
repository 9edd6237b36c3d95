// A terminal's retained output: the latest bytes up to a limit, and whether older ones were dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace teskel::client_io {

/// Keeps the last `limit` bytes appended, cut on bytes (a character split by the cut leaves its
/// trailing bytes at the front). A ring of fixed blocks allocated as the output first reaches
/// them: memory follows the output up to the limit (plus less than one block) and no further, an
/// append costs its own length, and no byte is copied again once stored.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t limit);

  /// Appends `bytes`; when the total then exceeds the limit, the oldest bytes are dropped and
  /// truncated() becomes true for good.
  void append(std::string_view bytes);

  /// The retained bytes, oldest first.
  [[nodiscard]] std::string snapshot() const;

  /// Calls `on_span(std::string_view)` for the retained bytes in order, one contiguous run at a
  /// time, without copying them. The views live until the buffer is next changed.
  template <class OnSpan>
  void for_each_span(OnSpan&& on_span) const {
    std::size_t at = head_;
    for (std::size_t left = size_; left > 0;) {
      const std::size_t offset = at % block_size_;
      const std::size_t n = std::min(left, block_size_ - offset);
      on_span(std::string_view(blocks_[at / block_size_].get() + offset, n));
      left -= n;
      at = (at + n) % capacity_;
    }
  }

  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  static constexpr std::size_t block_size = 64 * 1024;

  std::size_t limit_;
  std::size_t block_size_;
  std::size_t capacity_;                         // whole blocks, at least limit_
  std::vector<std::unique_ptr<char[]>> blocks_;  // null until first written
  std::size_t head_ = 0;                         // ring position of the oldest byte
  std::size_t size_ = 0;                         // bytes retained, at most limit_
  bool truncated_ = false;
};

}  // namespace teskel::client_io
