// The bounded output buffer of a terminal, and the snapshots that share its blocks.
#include "client_io/output_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace teskel::client_io {

std::size_t OutputSnapshot::copy(std::size_t from, std::span<char> to) const {
  const std::size_t count = from < size_ ? std::min(to.size(), size_ - from) : 0;
  for (std::size_t done = 0; done < count;) {
    const std::size_t at = offset_ + from + done;
    const std::size_t offset = at % block_size_;
    const std::size_t n = std::min(count - done, block_size_ - offset);
    std::memcpy(to.data() + done, blocks_[at / block_size_].get() + offset, n);
    done += n;
  }
  return count;
}

void OutputSnapshot::release_before(std::size_t from) {
  const std::size_t done = std::min((offset_ + from) / block_size_, blocks_.size());
  for (std::size_t i = 0; i < done; ++i) blocks_[i].reset();
}

std::string OutputSnapshot::text() const {
  std::string bytes(size_, '\0');
  copy(0, bytes);
  return bytes;
}

OutputBuffer::OutputBuffer(std::size_t limit)
    : limit_(limit),
      block_size_(std::clamp<std::size_t>(limit, 1, block_size)),
      capacity_((limit + block_size_ - 1) / block_size_ * block_size_),
      blocks_(capacity_ / block_size_) {}

char* OutputBuffer::writable_block(std::size_t index) {
  std::shared_ptr<char[]>& block = blocks_[index];
  if (!block || block.use_count() > 1) {
    // A snapshot may still read any byte of a block it shares: the buffer goes on in a copy.
    auto fresh = std::make_shared_for_overwrite<char[]>(block_size_);
    if (block) std::memcpy(fresh.get(), block.get(), block_size_);
    block = std::move(fresh);
  }
  return block.get();
}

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
    const std::size_t offset = at % block_size_;
    const std::size_t n = std::min(rest.size(), block_size_ - offset);
    std::memcpy(writable_block(at / block_size_) + offset, rest.data(), n);
    rest.remove_prefix(n);
    at = (at + n) % capacity_;
  }
  size_ += bytes.size();
  if (size_ > limit_) {
    head_ = (head_ + (size_ - limit_)) % capacity_;
    size_ = limit_;
  }
}

OutputSnapshot OutputBuffer::snapshot() const {
  OutputSnapshot snapshot;
  snapshot.block_size_ = block_size_;
  snapshot.offset_ = head_ % block_size_;
  snapshot.size_ = size_;
  snapshot.truncated_ = truncated_;
  if (size_ == 0) return snapshot;
  // The ring's blocks from the oldest byte's on; a full ring may list the first one again at the end.
  const std::size_t count = (snapshot.offset_ + size_ + block_size_ - 1) / block_size_;
  snapshot.blocks_.reserve(count);
  for (std::size_t i = 0, block = head_ / block_size_; i < count; ++i, block = (block + 1) % blocks_.size()) {
    snapshot.blocks_.push_back(blocks_[block]);
  }
  return snapshot;
}

}  // namespace teskel::client_io
