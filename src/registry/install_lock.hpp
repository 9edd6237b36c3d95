// Turns at installing one agent version: one installer at a time, within this process and across
// every process that shares the storage directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"
#include "registry/registry_document.hpp"

namespace teskel::registry {

/// The lock file of one agent version: storage_dir/install-locks/{id}/{version}.lock. It lives
/// apart from "agents", so that no lock file can take a name that a version directory needs. The
/// agent's id and version must be safe path components (install_root checks them).
std::filesystem::path install_lock_path(const std::filesystem::path& storage_dir, const AgentManifest& agent);

/// An advisory lock (flock) on a version's lock file, held across processes until destroyed.
class InstallLock {
 public:
  /// Creates the lock file (and its directories) when missing and waits until no other holder is
  /// left. Blocking, possibly for as long as another process's installation takes: call it on a
  /// thread of its own. Fails with "locking agent installation {}" over the system's error.
  static core::Result<InstallLock> acquire(const std::filesystem::path& lock_file);

 private:
  explicit InstallLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;  // closing it releases the lock
};

/// This process's turn at one lock file, held until destroyed. Waiting happens on the event loop,
/// so that installers queued behind one another hold no threads.
class InstallTurn {
 public:
  struct State;
  InstallTurn(std::string key, std::shared_ptr<State> state);
  InstallTurn(InstallTurn&& other) noexcept = default;
  InstallTurn& operator=(InstallTurn&&) = delete;
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;
  ~InstallTurn();

 private:
  std::string key_;
  std::shared_ptr<State> state_;
};

/// Waits until no other task of this process holds the turn at `lock_file`. Loop thread only.
boost::asio::awaitable<InstallTurn> wait_for_install_turn(const std::filesystem::path& lock_file);

}  // namespace teskel::registry
