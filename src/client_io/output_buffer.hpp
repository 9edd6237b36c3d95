// A terminal's retained output: the latest bytes up to a limit, and whether older ones were dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teskel::client_io {

/// The retained output of a terminal as it was at one moment, unchanged by what the terminal
/// writes later. It shares the buffer's blocks instead of copying them.
class OutputSnapshot {
 public:
  OutputSnapshot() = default;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool truncated() const { return truncated_; }

  /// Copies the bytes from position `from` on into `to`, as many as fit; yields how many. `from`
  /// may not lie before what release_before() let go of.
  std::size_t copy(std::size_t from, std::span<char> to) const;

  /// Lets go of the blocks that hold only bytes before position `from`, which are not read again.
  void release_before(std::size_t from);

  /// All the bytes, oldest first (none released).
  [[nodiscard]] std::string text() const;

 private:
  friend class OutputBuffer;

  std::vector<std::shared_ptr<const char[]>> blocks_;  // in the order of their bytes
  std::size_t block_size_ = 1;
  std::size_t offset_ = 0;  // of the oldest byte in the first block
  std::size_t size_ = 0;
  bool truncated_ = false;
};

/// Keeps the last `limit` bytes appended, cut on bytes (a character split by the cut leaves its
/// trailing bytes at the front). A ring of fixed blocks allocated as the output first reaches
/// them: memory follows the output up to the limit (plus less than one block) and no further, an
/// append costs its own length, and no byte is copied again once stored, unless a snapshot still
/// holds the block that an append writes into: the append then writes into a copy of that block.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t limit);

  /// Appends `bytes`; when the total then exceeds the limit, the oldest bytes are dropped and
  /// truncated() becomes true for good.
  void append(std::string_view bytes);

  /// The retained bytes as they are now. Costs no copy of them: later appends leave the blocks
  /// that the snapshot holds alone.
  [[nodiscard]] OutputSnapshot snapshot() const;

  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  static constexpr std::size_t block_size = 64 * 1024;

  /// The block at `index`, allocated, and the buffer's alone to write.
  char* writable_block(std::size_t index);

  std::size_t limit_;
  std::size_t block_size_;
  std::size_t capacity_;                         // whole blocks, at least limit_
  std::vector<std::shared_ptr<char[]>> blocks_;  // null until first written
  std::size_t head_ = 0;                         // ring position of the oldest byte
  std::size_t size_ = 0;                         // bytes retained, at most limit_
  bool truncated_ = false;
};

}  // namespace teskel::client_io
