// The agent catalog: one summary per registry agent, sorted for display, and its JSON form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "json/value.hpp"
#include "registry/launch_spec.hpp"
#include "registry/registry_document.hpp"

namespace teskel::registry {

/// One catalog entry: how the agent is obtained here and whether it can start right away.
struct AgentSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> repository;
  std::optional<std::string> website;
  std::optional<std::string> license;
  std::optional<std::string> distribution;  // "binary", "npx", "uvx"
  bool installed = false;                   // a launch is known and its command is absolute
  bool available = false;
  std::optional<std::string> requirement;  // what is missing when not available
  std::optional<LaunchSpec> launch;

  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

/// The entry of one agent on a machine with `platform_key` (none: unsupported machine). Looks at
/// the agent's install marker and at PATH; never fails.
AgentSummary summarize_agent(const AgentManifest& agent, const std::filesystem::path& storage_dir,
                             const std::optional<std::string>& platform_key);

/// Every agent of a validated document, stably sorted by full Unicode lower-case name (UTF-8
/// bytes), then by id. Never fails.
std::vector<AgentSummary> summarize(const Registry& registry, const std::filesystem::path& storage_dir);

/// One entry as its twelve-key object (absent values as null). Fails only on a launch command
/// that is not valid UTF-8 text.
core::Result<json::Json> summary_to_json(const AgentSummary& summary);

/// The catalog as the JSON array of a "catalog" event's "agents".
core::Result<json::Json> catalog_to_json(const std::vector<AgentSummary>& catalog);

}  // namespace teskel::registry
