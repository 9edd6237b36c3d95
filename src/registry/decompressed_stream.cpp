// gzip through zlib and bzip2 through libbz2, pulled one output buffer at a time from a stream of
// compressed bytes.
#include "registry/decompressed_stream.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace teskel::registry::archive {

namespace {

/// The compressed bytes, read from their source a buffer at a time. A piece handed to the
/// decompressor stays valid until the next one is taken; bytes read ahead to look for the start of
/// another member are kept apart from it until then.
class Input {
 public:
  explicit Input(std::unique_ptr<ByteSource> source)
      : source_(std::move(source)), piece_(buffer_size), ahead_(buffer_size) {}

  /// The next piece; empty once the source has nothing more.
  core::Result<std::span<const char>> take() {
    if (ahead_length_ == 0 && !ended_) {
      if (auto read = read_ahead(); !read) return std::unexpected(std::move(read.error()));
    }
    std::swap(piece_, ahead_);
    const std::size_t length = std::exchange(ahead_length_, 0);
    return std::span<const char>(piece_.data(), length);
  }

  /// True once nothing is left beyond the pieces taken.
  bool exhausted() const { return ended_ && ahead_length_ == 0; }

  /// Up to `count` of the bytes not taken yet (fewer only at the end), without taking them.
  core::Result<std::string_view> peek(std::size_t count) {
    while (ahead_length_ < count && !ended_) {
      if (auto read = read_ahead(); !read) return std::unexpected(std::move(read.error()));
    }
    return std::string_view(ahead_.data(), std::min(ahead_length_, count));
  }

 private:
  static constexpr std::size_t buffer_size = 64 * 1024;

  core::Status read_ahead() {
    auto got = source_->read(std::span<char>(ahead_).subspan(ahead_length_));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) ended_ = true;
    ahead_length_ += *got;
    return {};
  }

  std::unique_ptr<ByteSource> source_;
  std::vector<char> piece_;
  std::vector<char> ahead_;
  std::size_t ahead_length_ = 0;
  bool ended_ = false;
};

unsigned int clamp(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX)); }

/// True when the unread input (what the decompressor holds, then what the input has not handed out)
/// starts with `magic`.
core::Result<bool> next_starts_with(std::span<const char> held, Input& input, std::string_view magic) {
  std::string head(held.data(), std::min(held.size(), magic.size()));
  if (head.size() < magic.size()) {
    auto more = input.peek(magic.size() - head.size());
    if (!more) return std::unexpected(std::move(more.error()));
    head += *more;
  }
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
  explicit DecompressedStream(std::unique_ptr<ByteSource> compressed) : input_(std::move(compressed)) {}

  core::Status init() { return codec_.start(); }

  core::Result<std::size_t> read(std::span<char> buffer) override {
    if (ended_ || buffer.empty()) return 0;
    codec_.set_output(buffer);
    const unsigned int room = codec_.avail_out();
    while (codec_.avail_out() == room) {
      if (codec_.avail_in() == 0) {
        auto piece = input_.take();
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (!piece->empty()) codec_.set_input(*piece);
      }
      auto step = codec_.step(input_.exhausted());
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step != Step::member_end) continue;
      auto another = next_starts_with(codec_.held(), input_, Codec::magic);
      if (!another) return std::unexpected(std::move(another.error()));
      if (!*another) {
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
core::Result<std::unique_ptr<ByteSource>> started(std::unique_ptr<ByteSource> compressed) {
  auto stream = std::make_unique<Stream>(std::move(compressed));
  if (auto ready = stream->init(); !ready) return std::unexpected(std::move(ready.error()));
  return stream;
}

}  // namespace

core::Result<std::unique_ptr<ByteSource>> decompressing_stream(std::unique_ptr<ByteSource> compressed,
                                                               TarCompression compression) {
  return compression == TarCompression::gzip ? started<DecompressedStream<Gzip>>(std::move(compressed))
                                             : started<DecompressedStream<Bzip2>>(std::move(compressed));
}

}  // namespace teskel::registry::archive
