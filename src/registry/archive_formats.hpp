// The per-format extractors behind extract_archive, and the ZIP entry rules they apply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/confined_dir.hpp"
#include "registry/archive_input.hpp"

namespace teskel::registry::archive {

/// A ZIP entry's stored name made relative and confined: "/" and "\" both separate, a root or
/// drive prefix is dropped, "." is dropped, ".." removes the name before it; none when a ".."
/// would climb above the top or the name holds a NUL.
std::optional<std::filesystem::path> confined_zip_name(std::string_view stored_name);

/// The Unix mode of a ZIP entry from its external attributes and the system that made it
/// (0 = MS-DOS, 3 = Unix); none when the entry carries none.
std::optional<std::uint32_t> zip_unix_mode(std::uint8_t made_by_system, std::uint32_t external_attributes);

core::Status extract_zip(const ArchiveInput& input, const std::filesystem::path& destination,
                         const platform::ConfinedDir& root);

enum class TarCompression { gzip, bzip2 };

/// Unpacks a compressed tar archive; each entry's kind comes from its header's own type flag.
core::Status extract_tar(const ArchiveInput& input, TarCompression compression, const platform::ConfinedDir& root);

}  // namespace teskel::registry::archive
