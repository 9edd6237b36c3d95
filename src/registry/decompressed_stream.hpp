// gzip or bzip2 data held in memory, read back decompressed as a forward-only stream.
#pragma once

#include <memory>
#include <span>

#include "core/error.hpp"
#include "registry/archive_formats.hpp"
#include "registry/tar_reader.hpp"

namespace teskel::registry::archive {

/// Streams the decompressed bytes of `data` without holding them whole. Concatenated streams
/// (members) are read one after the other; bytes after the last one that do not start another
/// are ignored. Data that is not such a stream, or that breaks off, fails the read that meets it;
/// a stream that decompresses to zero bytes reads as the end at once. `data` must outlive it.
/// Fails only when the decompressor cannot be set up.
core::Result<std::unique_ptr<ByteSource>> decompressing_stream(std::span<const char> data, TarCompression compression);

}  // namespace teskel::registry::archive
