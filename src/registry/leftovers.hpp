// What hosts that died in the middle of their work left in the storage directory, and its removal.
// Every such file or directory is in use for as long as a lock on it is held, and the lock goes
// with its process: whatever is not locked has no owner any more.
#pragma once

#include <filesystem>

#include "platform/unique_fd.hpp"

namespace teskel::registry {

/// Removes the temporary install directories (".install-" and six letters or digits) in
/// `agent_dir` (storage_dir/agents/{id}) that no installer holds any more. Best effort: what
/// cannot be removed stays, and nothing is reported. Blocking.
void remove_abandoned_installs(const std::filesystem::path& agent_dir);

/// The same in every agent's directory of the storage directory.
void remove_abandoned_installs_of_all_agents(const std::filesystem::path& storage_dir);

/// Held by a fetch of the registry for as long as it may write a temporary file of the cache: a
/// shared lock on the storage directory itself. Hosts that died while writing one held it too,
/// so whoever finds the lock free in every process may take the temporaries beside the cache as
/// abandoned.
class RegistryCacheTurn {
 public:
  /// Takes the turn, first removing abandoned temporaries of the cache when no other fetch of any
  /// process is running. Waits only while another one removes them. Never fails: where the lock
  /// cannot be had, the fetch goes on without it and nothing is removed. Blocking.
  static RegistryCacheTurn enter(const std::filesystem::path& storage_dir);

 private:
  explicit RegistryCacheTurn(platform::UniqueFd lock) : lock_(std::move(lock)) {}
  platform::UniqueFd lock_;  // closing it releases the lock
};

}  // namespace teskel::registry
