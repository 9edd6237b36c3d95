// The bounded output buffer of a terminal.
#include "client_io/output_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace teskel::client_io {

OutputBuffer::OutputBuffer(std::size_t limit)
    : limit_(limit),
      block_size_(std::clamp<std::size_t>(limit, 1, block_size)),
      capacity_((limit + block_size_ - 1) / block_size_ * block_size_),
      blocks_(capacity_ / block_size_) {}

void OutputBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > limit_) truncated_ = true;
  if (limit_ == 0) return;
  if (bytes.size() >= limit_) {
    // The chunk alone fills the buffer: only its tail survives.
    bytes = bytes.substr(bytes.size() - limit_);
    head_ = 0;
    size_ = 0;
  }
  // Write after the newest byte, wrapping. What this overwrites is older than the last limit_
  // bytes (capacity_ >= limit_), so it is dropped below anyway.
  std::size_t at = (head_ + size_) % capacity_;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t block = at / block_size_;
    const std::size_t offset = at % block_size_;
    if (!blocks_[block]) blocks_[block] = std::make_unique_for_overwrite<char[]>(block_size_);
    const std::size_t n = std::min(rest.size(), block_size_ - offset);
    std::memcpy(blocks_[block].get() + offset, rest.data(), n);
    rest.remove_prefix(n);
    at = (at + n) % capacity_;
  }
  size_ += bytes.size();
  if (size_ > limit_) {
    head_ = (head_ + (size_ - limit_)) % capacity_;
    size_ = limit_;
  }
}

std::string OutputBuffer::snapshot() const {
  std::string bytes;
  bytes.reserve(size_);
  for_each_span([&bytes](std::string_view span) { bytes.append(span); });
  return bytes;
}

}  // namespace teskel::client_io
