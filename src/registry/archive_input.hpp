// The downloaded bytes that extraction reads: held in memory, or an open file read from its start.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.hpp"
#include "registry/tar_reader.hpp"

namespace teskel::registry::archive {

/// Borrowed: the bytes, or the file, must outlive every use of it and of its readers.
class ArchiveInput {
 public:
  static ArchiveInput memory(std::span<const char> data) { return ArchiveInput(data, -1); }
  /// `fd` is read with positioned reads, so its file offset does not matter and is not moved.
  static ArchiveInput file(int fd) { return ArchiveInput({}, fd); }

  [[nodiscard]] bool is_file() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::span<const char> bytes() const { return data_; }

  /// How many bytes there are; the file's current size.
  [[nodiscard]] core::Result<std::uint64_t> size() const;

  /// A reader from the first byte; each call starts anew.
  [[nodiscard]] std::unique_ptr<ByteSource> reader() const;

 private:
  ArchiveInput(std::span<const char> data, int fd) : data_(data), fd_(fd) {}
  std::span<const char> data_;
  int fd_ = -1;
};

}  // namespace teskel::registry::archive
