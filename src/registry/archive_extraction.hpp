// Unpacks a downloaded agent archive (ZIP, gzip tar, bzip2 tar, or a bare command file) safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "registry/archive_input.hpp"

namespace teskel::registry {

enum class ArchiveKind { zip, tar_gzip, tar_bzip2, none };

/// The most that the entries of one archive may declare in total; exactly this much passes.
inline constexpr std::uint64_t expansion_limit = std::uint64_t{1} << 30;

/// The kind chosen from the URL's suffix, ignoring ASCII case and anything from the first "?"
/// or "#": ".zip", ".tar.gz"/".tgz", ".tar.bz2"/".tbz2"; any other suffix is no archive.
ArchiveKind archive_kind(std::string_view archive_url);

/// Unpacks `input` into `destination` (an existing, empty directory) by the kind of `archive_url`;
/// a download that is no archive is written as the file `command` (a normalised relative path).
/// The input is read front to back in pieces (a ZIP archive's by its directory), never held whole.
/// Nothing is ever created outside `destination`: entries that climb out are refused, links and
/// special files in tar archives are refused, no symbolic link is followed, and the entries may
/// declare at most expansion_limit bytes in total (a ZIP entry whose data runs past its declared
/// size fails too). On failure what was written stays; the caller removes the directory.
/// Blocking: run it on the blocking pool.
core::Status extract_archive(std::string_view archive_url, const archive::ArchiveInput& input,
                             const std::filesystem::path& destination, const std::filesystem::path& command);

/// The same for bytes held in memory.
inline core::Status extract_archive(std::string_view archive_url, std::span<const char> data,
                                    const std::filesystem::path& destination, const std::filesystem::path& command) {
  return extract_archive(archive_url, archive::ArchiveInput::memory(data), destination, command);
}

}  // namespace teskel::registry
