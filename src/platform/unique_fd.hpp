// An owned file descriptor, and reading or writing a descriptor's bytes whole.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace teskel::platform {

/// An owned file descriptor, closed on destruction unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

  /// Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  /// Closes now, ignoring a failed close.
  void reset();

  /// Closes now and reports a failed close (which can carry a late write error).
  core::Status close();

 private:
  int fd_ = -1;
};

/// Reads `fd` to its end, but stops as soon as more than `limit` bytes are in: a caller with a size
/// limit compares the result's size with it. On failure, the errno of the failed read, so that each
/// caller words it as its messages need.
std::expected<std::string, int> read_to_end(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

/// Writes all of `bytes` to `fd`; the system's error on failure.
core::Status write_all(int fd, std::span<const char> bytes);

/// Copies what `read(std::span<char>)` yields (a byte count, 0 at the end, or an error) to `fd`,
/// 64 KiB at a time.
template <class Read>
core::Status copy_to_fd(Read&& read, int fd) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto got = read(std::span<char>(buffer));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return {};
    if (auto status = write_all(fd, {buffer.data(), *got}); !status) return status;
  }
}

/// How a whole write shows its progress: at most `step` bytes go to the kernel per call (a call to
/// a pipe returns only once the reader has made room for all of them), and `on_written`, when set,
/// hears how many bytes each call wrote.
struct WriteProgress {
  std::size_t step = std::numeric_limits<std::size_t>::max();
  std::function<void(std::size_t)> on_written;
};

/// Writes all of `pieces` to `fd` in order, handing the kernel as many of them as it takes in each
/// call (up to `progress.step` bytes); the entries are used up as they go out. Waits for room when
/// `fd` was handed over non-blocking. On failure, the errno of the failed write (EIO when a write
/// took nothing), so that each caller words it as its messages need.
std::expected<void, int> write_all_gathered(int fd, std::span<iovec> pieces, const WriteProgress& progress = {});

/// How much of a write that must not wait went out.
struct WrittenWithoutWaiting {
  std::size_t bytes = 0;
  int error = 0;  ///< why the rest did not: EAGAIN when it would have waited; 0 when all went out
};

/// Writes as much of `pieces` to `fd`, in order, as the kernel takes without waiting for room, even
/// from a descriptor that blocks. EOPNOTSUPP when the kernel cannot do that for this descriptor.
WrittenWithoutWaiting write_gathered_without_waiting(int fd, std::span<iovec> pieces);

}  // namespace teskel::platform
