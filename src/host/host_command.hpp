// The commands the extension sends on stdin, one JSON value per line.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "json/value.hpp"
#include "registry/launch_spec.hpp"

namespace teskel::host {

/// What "connect" does once the agent is initialised.
struct BrowseSessions {
  friend bool operator==(const BrowseSessions&, const BrowseSessions&) = default;
};
struct NewSessionMode {
  friend bool operator==(const NewSessionMode&, const NewSessionMode&) = default;
};
struct OpenSessionMode {
  std::string session_id;
  bool replay = true;
  friend bool operator==(const OpenSessionMode&, const OpenSessionMode&) = default;
};
using SessionSelection = std::variant<BrowseSessions, NewSessionMode, OpenSessionMode>;

/// One image of a prompt; checked only when the prompt's content is built.
struct PromptImage {
  std::string data;       // Base64 text
  std::string mime_type;  // JSON key "mimeType"
  friend bool operator==(const PromptImage&, const PromptImage&) = default;
};

namespace command {
struct ListAgents {
  std::string storage_dir;
  std::string registry_url;
  friend bool operator==(const ListAgents&, const ListAgents&) = default;
};
struct InstallAgent {
  std::string agent_id;
  std::string storage_dir;
  std::string registry_url;
  friend bool operator==(const InstallAgent&, const InstallAgent&) = default;
};
struct Connect {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  registry::EnvMap env;
  SessionSelection session;
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct NewSession {
  friend bool operator==(const NewSession&, const NewSession&) = default;
};
struct OpenSession {
  std::string session_id;
  bool replay = true;
  friend bool operator==(const OpenSession&, const OpenSession&) = default;
};
struct RefreshSessions {
  friend bool operator==(const RefreshSessions&, const RefreshSessions&) = default;
};
struct DeleteSession {
  std::string session_id;
  friend bool operator==(const DeleteSession&, const DeleteSession&) = default;
};
struct Prompt {
  std::string text;
  std::vector<PromptImage> images;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Authenticate {
  std::string method_id;
  friend bool operator==(const Authenticate&, const Authenticate&) = default;
};
struct RetrySession {
  friend bool operator==(const RetrySession&, const RetrySession&) = default;
};
struct PermissionResponse {
  std::string request_id;
  std::optional<std::string> option_id;
  friend bool operator==(const PermissionResponse&, const PermissionResponse&) = default;
};
struct SetConfig {
  std::string config_id;
  json::Json value;
  friend bool operator==(const SetConfig&, const SetConfig&) = default;
};
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
}  // namespace command

/// The fourteen kinds, in the order of their "type" names.
using HostCommand = std::variant<command::ListAgents, command::InstallAgent, command::Connect, command::NewSession,
                                 command::OpenSession, command::RefreshSessions, command::DeleteSession,
                                 command::Prompt, command::Cancel, command::Authenticate, command::RetrySession,
                                 command::PermissionResponse, command::SetConfig, command::Disconnect>;

/// The URL of the public ACP registry's document, used when a command names none.
std::string default_registry_url();

/// Reads one line of stdin (without its line end). The error's text is what the extension sees
/// after "invalid host command: ".
core::Result<HostCommand> parse_host_command(std::string_view line);

}  // namespace teskel::host
