// Installing an agent: reuse of a finished installation, binary download and unpacking, or a
// package launch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "registry/archive_download.hpp"
#include "registry/launch_spec.hpp"
#include "registry/registry_document.hpp"

namespace teskel::registry {

/// The inclusive size limit of one agent download: 512 MiB.
inline constexpr std::uint64_t download_limit = std::uint64_t{512} << 20;

/// The total time a download may take: connecting, sending and reading the whole body.
inline constexpr std::chrono::seconds download_timeout{180};

/// The name prefix of the temporary extraction directory beside an agent's version directories.
inline constexpr const char* install_temp_prefix = ".install-";

/// The launch of agent `agent_id` of `registry` on this machine: its complete installation when one
/// exists (nothing is downloaded), else its binary for this platform freshly installed, else an
/// npx or uvx launch (nothing written). `registry` must outlive the await.
boost::asio::awaitable<core::Result<LaunchSpec>> install(const Registry& registry, std::string agent_id,
                                                         std::filesystem::path storage_dir);

/// Downloads `target` (at most download_limit bytes, within download_timeout) into a file without
/// a name in `storage_dir`, checks its SHA-256, and installs it as `agent`'s version directory
/// under `storage_dir`. Refuses a target without a digest before any request is sent or any
/// directory created. Installations of one version in this process take turns; a version found whole after
/// waiting is reused without a download.
boost::asio::awaitable<core::Result<LaunchSpec>> install_binary(AgentManifest agent, BinaryTarget target,
                                                                std::filesystem::path storage_dir);

/// Fills the download's file, failing with the message that the installation reports.
using ArchiveReceiver = std::function<core::Status(ArchiveDownload&)>;

/// The steps from the download on, blocking: `receive` fills a file without a name in
/// `storage_dir` while it is hashed, and the digest is checked; a failure so far leaves the storage
/// directory as it was. Then the agent's directory is made, the temporary directories that their
/// installers left in it are removed, a fresh ".install-XXXXXX" directory is made (held by a lock
/// of its own for as long as it lives), and the version's install lock is taken (waiting for any
/// other installation of it, here or in another process; a version that is whole once the lock is
/// ours is reused as it is). Then the archive is unpacked from the file, the command made
/// executable, the marker written, and the directory moved into place (an incomplete directory
/// of the same version is removed first). The temporary directory is removed on every failure.
core::Result<LaunchSpec> install_download(const AgentManifest& agent, const BinaryTarget& target,
                                          const std::string& relative_command, const std::filesystem::path& storage_dir,
                                          const ArchiveReceiver& receive);

/// True when `expected` (as the registry wrote it) and `actual` (lower-case hex) have the same
/// length and are equal with ASCII letters compared without regard to case.
bool digest_matches(std::string_view expected, std::string_view actual);

/// Adds owner read, write and execute to the file's permission bits, following links.
core::Status make_executable(const std::filesystem::path& path);

}  // namespace teskel::registry
