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

/// What one step of a decompressor came to.
enum class Step { progress, member_end };

/// zlib's inflate with a gzip wrapper.
class Gzip {
 public:
  static constexpr std::string_view magic = "\x1f\x8b";

  Gzip() = default;
  ~Gzip() {
    if (ready_) inflateEnd(&z_);
  }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  core::Status start() {
    // 16 + 15: a gzip wrapper and the largest window.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return core::fail("cannot set up gzip decompression");
    ready_ = true;
    return {};
  }
  core::Status restart() {
    inflateReset(&z_);
    return {};
  }

  void set_output(std::span<char> buffer) {
    z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z_.avail_out = clamp(buffer.size());
  }
  void set_input(std::span<const char> piece) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<unsigned int>(piece.size());
  }
  unsigned int avail_out() const { return z_.avail_out; }
  unsigned int avail_in() const { return z_.avail_in; }
  std::span<const char> held() const { return {reinterpret_cast<const char*>(z_.next_in), z_.avail_in}; }

  /// `input_done`: nothing is left beyond what the decompressor holds.
  core::Result<Step> step(bool input_done) {
    const int status = inflate(&z_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) return Step::member_end;
    if (status == Z_BUF_ERROR && z_.avail_in == 0 && input_done) return core::fail("gzip stream ends early");
    if (status != Z_OK) return core::fail(z_.msg != nullptr ? z_.msg : "gzip data error");
    return Step::progress;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

std::string bzip2_error(int status) {
  switch (status) {
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
    case BZ_DATA_ERROR: return "bzip2 data integrity error";
    case BZ_MEM_ERROR: return "out of memory";
    default: return "bzip2 error " + std::to_string(status);
  }
}

/// libbz2's decompressor.
class Bzip2 {
 public:
  static constexpr std::string_view magic = "BZh";

  Bzip2() = default;
  ~Bzip2() {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  Bzip2(const Bzip2&) = delete;
  Bzip2& operator=(const Bzip2&) = delete;

  core::Status start() {
    if (const int status = BZ2_bzDecompressInit(&bz_, 0, 0); status != BZ_OK) return core::fail(bzip2_error(status));
    ready_ = true;
    return {};
  }
  // libbz2 has no reset: the next stream (parallel compressors write one per chunk) starts afresh
  // where this one ended, keeping what was already written to the buffer.
  core::Status restart() {
    const bz_stream ended = bz_;
    BZ2_bzDecompressEnd(&bz_);
    ready_ = false;
    bz_ = bz_stream{};
    if (auto started = start(); !started) return started;
    bz_.next_in = ended.next_in;
    bz_.avail_in = ended.avail_in;
    bz_.next_out = ended.next_out;
    bz_.avail_out = ended.avail_out;
    return {};
  }

  void set_output(std::span<char> buffer) {
    bz_.next_out = buffer.data();
    bz_.avail_out = room_ = clamp(buffer.size());
  }
  void set_input(std::span<const char> piece) {
    bz_.next_in = const_cast<char*>(piece.data());
    bz_.avail_in = static_cast<unsigned int>(piece.size());
  }
  unsigned int avail_out() const { return bz_.avail_out; }
  unsigned int avail_in() const { return bz_.avail_in; }
  std::span<const char> held() const { return {bz_.next_in, bz_.avail_in}; }

  /// `input_done`: nothing is left beyond what the decompressor holds.
  core::Result<Step> step(bool input_done) {
    const unsigned int before = bz_.avail_in;
    const int status = BZ2_bzDecompress(&bz_);
    if (status == BZ_STREAM_END) return Step::member_end;
    if (status != BZ_OK) return core::fail(bzip2_error(status));
    // libbz2 reports no error when it starves: no input was there and no output came.
    if (bz_.avail_out == room_ && before == 0 && input_done) return core::fail("bzip2 stream ends early");
    return Step::progress;
  }

 private:
  bz_stream bz_{};
  unsigned int room_ = 0;
  bool ready_ = false;
};

/// The pull loop both formats share: fill the caller's buffer, member after member.
template <class Codec>
class DecompressedStream final : public ByteSource {
 public:
  explicit DecompressedStream(std::span<const char> data) : input_(data) {}

  core::Status init() { return codec_.start(); }

  core::Result<std::size_t> read(std::span<char> buffer) override {
    if (ended_ || buffer.empty()) return 0;
    codec_.set_output(buffer);
    const unsigned int room = codec_.avail_out();
    while (codec_.avail_out() == room) {
      if (codec_.avail_in() == 0 && !input_.empty()) codec_.set_input(input_.take());
      auto step = codec_.step(input_.empty());
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step != Step::member_end) continue;
      if (!next_starts_with(codec_.held(), input_.rest(), Codec::magic)) {
        ended_ = true;
        break;
      }
      if (auto restarted = codec_.restart(); !restarted) return std::unexpected(std::move(restarted.error()));
    }
    return room - codec_.avail_out();
  }

 private:
  Input input_;
  Codec codec_;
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
  return compression == TarCompression::gzip ? started<DecompressedStream<Gzip>>(data)
                                             : started<DecompressedStream<Bzip2>>(data);
}

}  // namespace teskel::registry::archive
