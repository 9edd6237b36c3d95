// Installed agents in the storage directory: install directories, the install marker, lookup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "registry/launch_spec.hpp"
#include "registry/registry_document.hpp"

namespace teskel::registry {

/// The file name of the marker that completes an install directory.
inline constexpr const char* install_marker_file = "install.json";

/// The largest marker that is read: 48 MiB, more than the installer can write from the one entry
/// of a registry document (at most 16 MiB) that a marker comes from, so that every marker it
/// wrote reads back. Anything larger is not one of ours.
inline constexpr std::uint64_t install_marker_size_limit = std::uint64_t{48} << 20;

/// "install.json": what an installation of one agent version starts.
struct InstallMarker {
  std::string id;
  std::string version;
  std::string command;  // relative to the install directory, normalised by safe_relative_command
  std::vector<std::string> args;
  EnvMap env;

  friend bool operator==(const InstallMarker&, const InstallMarker&) = default;
};

/// The marker's file content: {"id","version","command","args","env"} in that order, pretty-printed
/// with an indent of two spaces, with no line break after the final "}".
std::string write_install_marker(const InstallMarker& marker);

/// Reads a marker from the whole file's bytes: all five keys required, no duplicates, undeclared
/// keys ignored, only white space after the object. Fails with the reader's positioned error.
core::Result<InstallMarker> read_install_marker(std::string_view bytes);

/// storage_dir/agents/{id}/{version}; fails with "unsafe registry agent id `{}`" or
/// "unsafe registry agent version `{}`" over the component error.
core::Result<std::filesystem::path> install_root(const std::filesystem::path& storage_dir, const AgentManifest& agent);

/// The launch of a complete installation of exactly this id and version: the marker reads, matches,
/// and its command names an existing regular file. Uses the marker's args and env. Never fails:
/// any problem means not installed.
std::optional<LaunchSpec> installed_binary(const AgentManifest& agent, const std::filesystem::path& storage_dir);

}  // namespace teskel::registry
