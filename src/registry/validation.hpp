// Checks on registry values that become file names, relative paths and download URLs.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "registry/registry_document.hpp"

namespace teskel::registry {

/// Succeeds when `value` can serve as one directory name: a single normal path component made
/// only of ASCII letters, digits, "+", "-", "." and "_".
core::Status safe_path_component(std::string_view value);

/// Succeeds when the agent's id and version are both safe_path_component; else fails with
/// "unsafe registry agent id `{}`" or "unsafe registry agent version `{}`" over its failure.
core::Status safe_agent_id_and_version(const AgentManifest& agent);

/// Returns `value` normalised as a relative path (names joined by single "/"): "." components,
/// doubled and trailing separators disappear; a root or ".." fails, and so does a path without names.
core::Result<std::string> safe_relative_path(std::string_view value);

/// safe_relative_path with "registry command `{}` is not a safe relative path" over its failure.
core::Result<std::string> safe_relative_command(std::string_view value);

/// Reads `text` as a standard (WHATWG) URL parser does and returns it in its standard form, which
/// is the address to fetch; fails with "invalid archive URL `{}`" over the parser's reason, or
/// with "agent archive URL must use HTTPS or HTTP" for any other scheme.
core::Result<std::string> validate_download_url(std::string_view text);

/// Checks every agent in document order and returns the first failure: unsafe id or version,
/// a duplicate id, an unsafe "cmd" or a bad "archive" in any binary target.
core::Status validate_registry(const Registry& registry);

}  // namespace teskel::registry
