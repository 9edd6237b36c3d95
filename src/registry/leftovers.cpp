// What hosts that died in the middle of their work left in the storage directory, and its removal.
#include "registry/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/temp_dir.hpp"
#include "registry/installer.hpp"
#include "registry/registry_fetch.hpp"

namespace teskel::registry {

namespace fs = std::filesystem;

namespace {

/// True for `prefix`, six ASCII letters or digits, then `suffix`: the names that TempDir and
/// create_unique_file give.
bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr std::size_t random_length = 6;
  if (name.size() != prefix.size() + random_length + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  for (const char c : name.substr(prefix.size(), random_length)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

/// Calls `visit(path, name)` for each entry of `directory`; a directory that cannot be read has none.
template <class Visit>
void for_each_entry(const fs::path& directory, Visit visit) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    visit(it->path(), it->path().filename().native());
  }
}

void remove_abandoned_cache_temporaries(const fs::path& storage_dir) {
  const std::string prefix = std::string(registry_cache_file) + ".";
  for_each_entry(storage_dir, [&](const fs::path& path, std::string_view name) {
    struct stat info {};
    if (is_temporary_name(name, prefix, ".tmp") && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      ::unlink(path.c_str());
    }
  });
}

}  // namespace

void remove_abandoned_installs(const fs::path& agent_dir) {
  for_each_entry(agent_dir, [](const fs::path& path, std::string_view name) {
    if (is_temporary_name(name, install_temp_prefix, "")) platform::TempDir::remove_if_abandoned(path);
  });
}

void remove_abandoned_installs_of_all_agents(const fs::path& storage_dir) {
  for_each_entry(storage_dir / "agents",
                 [](const fs::path& path, std::string_view) { remove_abandoned_installs(path); });
}

RegistryCacheTurn RegistryCacheTurn::enter(const fs::path& storage_dir) {
  const fs::path directory = storage_dir.empty() ? fs::path(".") : storage_dir;
  platform::UniqueFd lock(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return RegistryCacheTurn(std::move(lock));
  // Nobody else holds the lock, so nobody is writing a temporary: every one there is abandoned.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) remove_abandoned_cache_temporaries(directory);
  while (::flock(lock.get(), LOCK_SH) != 0 && errno == EINTR) {
  }
  return RegistryCacheTurn(std::move(lock));
}

}  // namespace teskel::registry
