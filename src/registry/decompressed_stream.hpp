// gzip or bzip2 data, read back decompressed as a forward-only stream.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "registry/archive_formats.hpp"
#include "registry/tar_reader.hpp"

namespace teskel::registry::archive {

/// Streams the decompressed bytes of `compressed` without holding either whole. Concatenated
/// streams (members) are read one after the other; bytes after the last one that do not start
/// another are ignored. Data that is not such a stream, or that breaks off, fails the read that
/// meets it, as does a failed read of `compressed`; a stream that decompresses to zero bytes reads
/// as the end at once. Fails only when the decompressor cannot be set up.
core::Result<std::unique_ptr<ByteSource>> decompressing_stream(std::unique_ptr<ByteSource> compressed,
                                                               TarCompression compression);

}  // namespace teskel::registry::archive
