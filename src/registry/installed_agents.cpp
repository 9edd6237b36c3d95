// Installed agents in the storage directory: install directories, the install marker, lookup.
#include "registry/installed_agents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json/value.hpp"

#include "platform/unique_fd.hpp"
#include "registry/registry_fetch.hpp"
#include "registry/validation.hpp"

namespace teskel::registry {

namespace {

// Each byte of a registry document becomes at most 8/3 bytes of marker: strings never grow (the
// document's escapes are at least as long as the writer's, and it holds valid UTF-8 only), and the
// densest list, one empty argument `"",` in three bytes, is written as eight, on a line of its own
// ("\n", four spaces of indent, `"",`). An environment entry `"a":"",` grows from seven bytes to
// thirteen, less. The rest of the marker is a few lines.
static_assert(install_marker_size_limit >= registry_size_limit * 8 / 3 + 4096);

// The marker's bytes, or nothing when the path is not a readable regular file of a sane size
// (missing, a directory, a link to one, a fifo, a device): all of these mean "not installed".
std::optional<std::string> read_marker_file(const std::filesystem::path& path) {
  // Non-blocking open: a fifo in the marker's place must not hold the caller forever.
  platform::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto bytes = platform::read_to_end(file.get(), install_marker_size_limit);
  if (!bytes || bytes->size() > install_marker_size_limit) return std::nullopt;
  return std::move(*bytes);
}

bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string write_install_marker(const InstallMarker& marker) {
  json::Json json = json::Json::object();
  json["id"] = marker.id;
  json["version"] = marker.version;
  json["command"] = marker.command;
  json["args"] = marker.args;
  json["env"] = env_to_json(marker.env);
  // Every text comes from a registry document and is valid UTF-8; replacing keeps this total.
  return json.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

core::Result<std::filesystem::path> install_root(const std::filesystem::path& storage_dir, const AgentManifest& agent) {
  if (auto safe = safe_agent_id_and_version(agent); !safe) return std::unexpected(std::move(safe.error()));
  return storage_dir / "agents" / agent.id / agent.version;
}

std::optional<LaunchSpec> installed_binary(const AgentManifest& agent, const std::filesystem::path& storage_dir) {
  auto root = install_root(storage_dir, agent);
  if (!root) return std::nullopt;
  auto bytes = read_marker_file(*root / install_marker_file);
  if (!bytes) return std::nullopt;
  auto marker = read_install_marker(*bytes);
  if (!marker || marker->id != agent.id || marker->version != agent.version) return std::nullopt;
  auto relative = safe_relative_path(marker->command);
  if (!relative) return std::nullopt;
  const std::filesystem::path command = *root / *relative;
  if (!is_regular_file_followed(command)) return std::nullopt;
  return LaunchSpec{command.native(), std::move(marker->args), std::move(marker->env)};
}

}  // namespace teskel::registry
