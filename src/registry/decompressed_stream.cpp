// gzip through zlib and bzip2 through libbz2, pulled one output buffer at a time.
#include "registry/decompressed_stream.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

namespace teskel::registry::archive {

namespace {

/// The compressed bytes not yet handed to the decompressor, in pieces its counters can hold.
class Input {
 public:
  explicit Input(std::span<const char> data) : rest_(data) {}
  std::span<const char> take() {
    const auto piece = rest_.first(std::min<std::size_t>(rest_.size(), UINT_MAX));
    rest_ = rest_.subspan(piece.size());
    return piece;
  }
  bool empty() const { return rest_.empty(); }
  std::span<const char> rest() const { return rest_; }

 private:
  std::span<const char> rest_;
};

unsigned int clamp(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX)); }

/// True when the unread input (what the decompressor holds, then the rest) starts with `magic`.
bool next_starts_with(std::span<const char> held, std::span<const char> rest, std::string_view magic) {
  std::string head(held.data(), std::min(held.size(), magic.size()));
  head.append(rest.data(), std::min(rest.size(), magic.size() - head.size()));
  return head == magic;
}

class GzipStream final : public ByteSource {
 public:
  explicit GzipStream(std::span<const char> data) : input_(data) {}
  ~GzipStream() override {
    if (ready_) inflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  core::Status init() {
    // 16 + 15: a gzip wrapper and the largest window.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return core::fail("cannot set up gzip decompression");
    ready_ = true;
    return {};
  }

  core::Result<std::size_t> read(std::span<char> buffer) override {
    if (ended_ || buffer.empty()) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z_.avail_out = clamp(buffer.size());
    const unsigned int room = z_.avail_out;
    while (z_.avail_out == room) {
      if (z_.avail_in == 0 && !input_.empty()) {
        const auto piece = input_.take();
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z_.avail_in = static_cast<unsigned int>(piece.size());
      }
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        const std::span<const char> held(reinterpret_cast<const char*>(z_.next_in), z_.avail_in);
        if (!next_starts_with(held, input_.rest(), "\x1f\x8b")) {
          ended_ = true;
          break;
        }
        inflateReset(&z_);
      } else if (status == Z_BUF_ERROR && z_.avail_in == 0 && input_.empty()) {
        return core::fail("gzip stream ends early");
      } else if (status != Z_OK) {
        return core::fail(z_.msg != nullptr ? z_.msg : "gzip data error");
      }
    }
    return room - z_.avail_out;
  }

 private:
  Input input_;
  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
};

std::string bzip2_error(int status) {
  switch (status) {
    case BZ_DATA_ERROR_MAGIC:
      return "not a bzip2 stream";
    case BZ_DATA_ERROR:
      return "bzip2 data integrity error";
    case BZ_MEM_ERROR:
      return "out of memory";
    default:
      return "bzip2 error " + std::to_string(status);
  }
}

class Bzip2Stream final : public ByteSource {
 public:
  explicit Bzip2Stream(std::span<const char> data) : input_(data) {}
  ~Bzip2Stream() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;

  core::Status init() {
    if (const int status = BZ2_bzDecompressInit(&bz_, 0, 0); status != BZ_OK) return core::fail(bzip2_error(status));
    ready_ = true;
    return {};
  }

  core::Result<std::size_t> read(std::span<char> buffer) override {
    if (ended_ || buffer.empty()) return 0;
    bz_.next_out = buffer.data();
    bz_.avail_out = clamp(buffer.size());
    const unsigned int room = bz_.avail_out;
    while (bz_.avail_out == room) {
      if (bz_.avail_in == 0 && !input_.empty()) {
        const auto piece = input_.take();
        bz_.next_in = const_cast<char*>(piece.data());
        bz_.avail_in = static_cast<unsigned int>(piece.size());
      }
      const unsigned int before = bz_.avail_in;
      const int status = BZ2_bzDecompress(&bz_);
      if (status == BZ_STREAM_END) {
        const std::span<const char> held(bz_.next_in, bz_.avail_in);
        if (!next_starts_with(held, input_.rest(), "BZh")) {
          ended_ = true;
          break;
        }
        // Another stream follows (parallel compressors write one per chunk): start it afresh
        // where this one ended, keeping what was already written to the buffer.
        char* next_in = bz_.next_in;
        const unsigned int avail_in = bz_.avail_in;
        char* next_out = bz_.next_out;
        const unsigned int avail_out = bz_.avail_out;
        BZ2_bzDecompressEnd(&bz_);
        ready_ = false;
        bz_ = bz_stream{};
        if (auto restarted = init(); !restarted) return std::unexpected(std::move(restarted.error()));
        bz_.next_in = next_in;
        bz_.avail_in = avail_in;
        bz_.next_out = next_out;
        bz_.avail_out = avail_out;
      } else if (status != BZ_OK) {
        return core::fail(bzip2_error(status));
      } else if (bz_.avail_out == room && before == 0 && input_.empty()) {
        return core::fail("bzip2 stream ends early");
      }
    }
    return room - bz_.avail_out;
  }

 private:
  Input input_;
  bz_stream bz_{};
  bool ready_ = false;
  bool ended_ = false;
};

template <class Stream>
core::Result<std::unique_ptr<ByteSource>> started(std::span<const char> data) {
  auto stream = std::make_unique<Stream>(data);
  if (auto ready = stream->init(); !ready) return std::unexpected(std::move(ready.error()));
  return stream;
}

}  // namespace

core::Result<std::unique_ptr<ByteSource>> decompressing_stream(std::span<const char> data, TarCompression compression) {
  return compression == TarCompression::gzip ? started<GzipStream>(data) : started<Bzip2Stream>(data);
}

}  // namespace teskel::registry::archive
