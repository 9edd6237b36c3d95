// An agent archive as it arrives: written to a file that has no name and hashed on the way.
#include "registry/archive_download.hpp"

#include "platform/temp_dir.hpp"

namespace teskel::registry {

core::Error ArchiveDownload::failure(core::Error cause) const {
  return std::move(cause).context("writing downloaded agent archive to " + directory_.string());
}

core::Result<ArchiveDownload> ArchiveDownload::create(const std::filesystem::path& directory) {
  auto sha256 = platform::Sha256::create();
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  auto file = platform::create_unnamed_file(directory);
  if (!file) {
    return std::unexpected(
        std::move(file.error()).context("writing downloaded agent archive to " + directory.string()));
  }
  return ArchiveDownload(directory, std::move(*file), std::move(*sha256));
}

core::Status ArchiveDownload::append(std::span<const char> piece) {
  if (auto written = platform::write_all(file_.get(), piece); !written) {
    return std::unexpected(failure(std::move(written.error())));
  }
  return sha256_.update(piece);
}

}  // namespace teskel::registry
