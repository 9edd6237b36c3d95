// The installer's steps: choosing how an agent is obtained, downloading, verifying, unpacking and
// moving a finished installation into place.
#include "registry/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/blocking_pool.hpp"
#include "platform/http_client.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "platform/unique_fd.hpp"
#include "registry/archive_extraction.hpp"
#include "registry/install_lock.hpp"
#include "registry/installed_agents.hpp"
#include "registry/leftovers.hpp"
#include "registry/package_launch.hpp"
#include "registry/platform_key.hpp"
#include "registry/validation.hpp"

namespace teskel::registry {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

core::Status write_marker(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::os_error(errno));
  platform::UniqueFd file(fd);
  if (auto written = platform::write_all(file.get(), text); !written) return written;
  return file.close();
}

/// extract_archive, with anything thrown inside it (allocation failures) reported as the task's
/// own failure rather than crossing into the caller.
core::Status run_extraction(std::string_view url, const archive::ArchiveInput& input, const fs::path& destination,
                            const fs::path& command) {
  try {
    return extract_archive(url, input, destination, command);
  } catch (const std::exception& failure) {
    return std::unexpected(core::Error(failure.what()).context("agent extraction task failed"));
  }
}

core::Error download_failure(platform::HttpFailure failure, const AgentManifest& agent, const BinaryTarget& target) {
  switch (failure.kind) {
    case platform::HttpFailureKind::request:
      return std::move(failure.error).context("downloading " + agent.name + " " + agent.version);
    case platform::HttpFailureKind::status:
      return std::move(failure.error).context("agent download failed for " + target.archive);
    case platform::HttpFailureKind::too_large:
      return core::Error("agent archive is larger than the 512 MiB safety limit");
    case platform::HttpFailureKind::sink: return std::move(failure.error);  // the download's file has its own words
    case platform::HttpFailureKind::read: break;
  }
  return std::move(failure.error).context("reading downloaded agent archive");
}

/// installed_binary, read on the blocking pool.
awaitable<std::optional<LaunchSpec>> find_installed(const AgentManifest& agent, const fs::path& storage_dir) {
  auto look_up = [agent, storage_dir]() { return installed_binary(agent, storage_dir); };
  co_return co_await platform::run_blocking(std::move(look_up));
}

}  // namespace

bool digest_matches(std::string_view expected, std::string_view actual) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return expected.size() == actual.size() && std::equal(expected.begin(), expected.end(), actual.begin(),
                                                        [&](char a, char b) { return lower(a) == lower(b); });
}

core::Status make_executable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(platform::os_error(errno));
  if (::chmod(path.c_str(), (info.st_mode & 07777) | 0700) != 0) return std::unexpected(platform::os_error(errno));
  return {};
}

core::Result<LaunchSpec> install_download(const AgentManifest& agent, const BinaryTarget& target,
                                          const std::string& relative_command, const fs::path& storage_dir,
                                          const ArchiveReceiver& receive) {
  if (!target.sha256) return core::fail("registry binary distribution does not provide a SHA-256 checksum");

  auto root = install_root(storage_dir, agent);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!root->has_parent_path()) return core::fail("agent install destination has no parent");
  const fs::path parent = root->parent_path();

  // The archive goes to disk as it arrives, so that memory does not grow with its size. Its file
  // has no name and stands in the storage directory itself, on the installation's file system:
  // nothing is created under "agents" until the download has proved to be the one listed.
  auto download = ArchiveDownload::create(storage_dir.empty() ? fs::path(".") : storage_dir);
  if (!download) return std::unexpected(std::move(download.error()));
  if (auto received = receive(*download); !received) return std::unexpected(std::move(received.error()));
  auto digest = download->digest();
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (!digest_matches(*target.sha256, *digest)) {
    return core::fail("agent archive checksum mismatch: expected " + *target.sha256 + ", got " + *digest);
  }

  std::error_code error;
  fs::create_directories(parent, error);
  if (error)
    return std::unexpected(platform::os_error(error).context("creating agent install directory " + parent.string()));

  // Installers of this agent that died left their directories behind; those in use are locked.
  remove_abandoned_installs(parent);
  auto temp = platform::TempDir::create(parent, install_temp_prefix);
  if (!temp)
    return std::unexpected(
        std::move(temp.error()).context("creating temporary install directory in " + parent.string()));
  // From here on, returning drops `temp`, which removes the directory with all it holds.

  // Installations of one version never interleave: each waits for the others, in this process and
  // in every other host that shares the storage directory, and then looks again, since the one
  // before it may have left the version whole.
  auto lock = InstallLock::acquire(install_lock_path(storage_dir, agent));
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto done = installed_binary(agent, storage_dir)) return std::move(*done);

  auto extracted =
      run_extraction(target.archive, archive::ArchiveInput::file(download->fd()), temp->path(), relative_command);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  const fs::path command_file = temp->path() / relative_command;
  if (!fs::is_regular_file(fs::status(command_file, error))) {
    return core::fail("registry command " + relative_command + " was not found in the downloaded archive");
  }
  if (auto made = make_executable(command_file); !made) return std::unexpected(std::move(made.error()));

  const InstallMarker marker{agent.id, agent.version, relative_command, target.args, target.env};
  if (auto written = write_marker(temp->path() / install_marker_file, write_install_marker(marker)); !written) {
    return std::unexpected(std::move(written.error()).context("writing agent install marker"));
  }

  // What stands under the version's name is not a complete installation (the check above under the
  // lock says so), so it goes just before the finished directory takes its place. A dangling link
  // counts too: the directory could never be moved onto it. Something already gone is no failure.
  const bool occupied = fs::exists(fs::symlink_status(*root, error));
  if (!error && occupied) fs::remove_all(*root, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        platform::os_error(error).context("removing incomplete agent installation " + root->string()));
  }
  error.clear();
  fs::rename(temp->path(), *root, error);
  if (error) return std::unexpected(platform::os_error(error).context("installing agent into " + root->string()));
  temp->release();

  return LaunchSpec{(*root / relative_command).string(), target.args, target.env};
}

awaitable<core::Result<LaunchSpec>> install_binary(AgentManifest agent, BinaryTarget target, fs::path storage_dir) {
  auto relative_command = safe_relative_command(target.cmd);
  if (!relative_command) co_return std::unexpected(std::move(relative_command.error()));
  auto url = validate_download_url(target.archive);
  if (!url) co_return std::unexpected(std::move(url.error()));
  if (!target.sha256) co_return core::fail("registry binary distribution does not provide a SHA-256 checksum");
  if (auto root = install_root(storage_dir, agent); !root) co_return std::unexpected(std::move(root.error()));

  // Tasks of this process that install the same version queue here, without holding a thread; the
  // first one downloads, and the others find its installation whole.
  const InstallTurn turn = co_await wait_for_install_turn(install_lock_path(storage_dir, agent));
  if (auto installed = co_await find_installed(agent, storage_dir)) co_return std::move(*installed);

  auto client = platform::HttpClient::create({platform::http_user_agent, download_timeout});
  if (!client) co_return std::unexpected(std::move(client.error()).context("creating agent download client"));

  // The download, the unpacking and waiting for another host's installation may each take minutes:
  // they take a thread of their own. The URL goes in its standard form: the text as written may
  // hold what the HTTP client refuses. (Jobs are named: g++ 12 mishandles lambda temporaries with
  // non-trivial captures inside co_await.)
  auto job = [agent = std::move(agent), target = std::move(target), command = std::move(*relative_command),
              url = std::move(*url), client = std::move(*client), storage_dir = std::move(storage_dir)]() mutable {
    auto receive = [&](ArchiveDownload& download) -> core::Status {
      auto response =
          client.get(url, download_limit, [&](std::span<const char> piece) { return download.append(piece); });
      if (!response) return std::unexpected(download_failure(std::move(response.error()), agent, target));
      return {};
    };
    return install_download(agent, target, command, storage_dir, receive);
  };
  co_return co_await platform::run_on_own_thread(std::move(job));
}

awaitable<core::Result<LaunchSpec>> install(const Registry& registry, std::string agent_id, fs::path storage_dir) {
  const auto found = std::find_if(registry.agents.begin(), registry.agents.end(),
                                  [&](const AgentManifest& agent) { return agent.id == agent_id; });
  if (found == registry.agents.end()) co_return core::fail("agent `" + agent_id + "` is not in the ACP registry");
  AgentManifest agent = *found;

  if (auto installed = co_await find_installed(agent, storage_dir)) co_return std::move(*installed);

  if (const auto key = platform_key()) {
    if (const auto binary = agent.distribution.binary.find(*key); binary != agent.distribution.binary.end()) {
      BinaryTarget target = binary->second;
      co_return co_await install_binary(std::move(agent), std::move(target), std::move(storage_dir));
    }
  }

  auto find_tool = [distribution = agent.distribution, storage_dir]() {
    return package_launch_with_kind(distribution, storage_dir);
  };
  auto package = co_await platform::run_blocking(std::move(find_tool));
  if (package) co_return std::move(package->launch);
  co_return core::fail(agent.name + " " + agent.version + " has no distribution usable on this machine");
}

}  // namespace teskel::registry
