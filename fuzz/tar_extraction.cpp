// A downloaded tar.gz or tar.bz2 archive unpacked into a fresh directory. The first byte picks the
// compression and whether the rest is the download itself or a tar stream that the harness
// compresses first: the fuzzer mutates compressed bytes poorly, so the entries are reached that way.
#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/extraction_check.hpp"

namespace {

std::string gzip(std::string_view tar) {
  z_stream stream{};
  teskel::fuzz::require(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
  std::string out(deflateBound(&stream, tar.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
  stream.avail_in = static_cast<uInt>(tar.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  teskel::fuzz::require(deflate(&stream, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string bzip2(std::string_view tar) {
  std::string out(tar.size() + tar.size() / 100 + 600, '\0');
  auto length = static_cast<unsigned>(out.size());
  teskel::fuzz::require(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(tar.data()),
                                                 static_cast<unsigned>(tar.size()), 1, 0, 0) == BZ_OK,
                        "BZ2_bzBuffToBuffCompress");
  out.resize(length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bzip = (data[0] & 1) != 0;
  const bool compress_here = (data[0] & 2) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string download = compress_here ? (bzip ? bzip2(rest) : gzip(rest)) : std::string(rest);
  teskel::fuzz::extract_and_check(bzip ? "https://example.invalid/agent.tar.bz2" : "https://example.invalid/agent.tgz",
                                  {download.data(), download.size()});
  return 0;
}
