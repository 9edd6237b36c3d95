// Reads one stdin line into a HostCommand with the strict record reader.
#include <array>
#include <string_view>
#include <type_traits>

#include "host/host_command.hpp"
#include "json/record_reader.hpp"

namespace teskel::host {

namespace {

// Index i of this list names alternative i of HostCommand, in the order the header notes, so the
// tag reader can choose the alternative by position; reordering one list without the other would
// read a command into the wrong struct.
constexpr std::array<std::string_view, 14> command_names = {
    "list_agents",      "install_agent",       "connect",    "new_session", "open_session",
    "refresh_sessions", "delete_session",      "prompt",     "cancel",      "authenticate",
    "retry_session",    "permission_response", "set_config", "disconnect"};
// The assertion checks only the count, so two names swapped with each other would still compile.
static_assert(command_names.size() == std::variant_size_v<HostCommand>);

// Index for index, "browse", "new" and "open" select BrowseSessions, NewSessionMode and
// OpenSessionMode.
constexpr std::array<std::string_view, 3> mode_names = {"browse", "new", "open"};
static_assert(mode_names.size() == std::variant_size_v<SessionSelection>);

// "type" and "mode" are the JSON keys whose values pick the alternative, read from inside the same
// object as the fields.
constexpr json::TagSpec command_tag{"type", "internally tagged enum HostCommand", command_names};
constexpr json::TagSpec mode_tag{"mode", "internally tagged enum SessionSelection", mode_names};

// Adapts the mode reader to the form read_with takes, so Connect's "session" field is read as a
// nested object tagged by "mode".
core::Status read_session_selection(json::Source& source, SessionSelection& out) {
  return json::read_tagged_union(source, out, mode_tag);
}

}  // namespace

// The records, found by argument-dependent lookup from the reader.

constexpr auto json_record(std::type_identity<BrowseSessions>) {
  // Unit variants name no fields, so only the tag itself selects them.
  return json::record<BrowseSessions>("unit variant SessionSelection::Browse");
}
constexpr auto json_record(std::type_identity<NewSessionMode>) {
  return json::record<NewSessionMode>("unit variant SessionSelection::New");
}
constexpr auto json_record(std::type_identity<OpenSessionMode>) {
  // When "replay" is absent the member keeps the struct's default of true.
  return json::record<OpenSessionMode>("struct variant SessionSelection::Open",
                                       json::required("session_id", &OpenSessionMode::session_id),
                                       json::optional("replay", &OpenSessionMode::replay));
}
constexpr auto json_record(std::type_identity<PromptImage>) {
  // The key is "mimeType" rather than snake case; the text and type are only stored here, and
  // content_blocks checks them when a prompt is built.
  return json::record<PromptImage>("struct PromptImage", json::required("data", &PromptImage::data),
                                   json::required("mimeType", &PromptImage::mime_type));
}

namespace command {

constexpr auto json_record(std::type_identity<ListAgents>) {
  // A missing "registry_url" is filled by calling default_registry_url, while "storage_dir" is
  // read through read_path_text instead of as a plain string.
  return json::record<ListAgents>(
      "struct variant HostCommand::ListAgents",
      json::required("storage_dir", &ListAgents::storage_dir).read_with(json::read_path_text),
      json::optional("registry_url", &ListAgents::registry_url).default_to(default_registry_url));
}
constexpr auto json_record(std::type_identity<InstallAgent>) {
  return json::record<InstallAgent>(
      "struct variant HostCommand::InstallAgent", json::required("agent_id", &InstallAgent::agent_id),
      json::required("storage_dir", &InstallAgent::storage_dir).read_with(json::read_path_text),
      json::optional("registry_url", &InstallAgent::registry_url).default_to(default_registry_url));
}
constexpr auto json_record(std::type_identity<Connect>) {
  // An absent "session" leaves the variant default-constructed, which holds its first alternative,
  // BrowseSessions; absent "args" and "env" stay empty.
  return json::record<Connect>("struct variant HostCommand::Connect",
                               json::required("command", &Connect::command).read_with(json::read_path_text),
                               json::optional("args", &Connect::args),
                               json::required("cwd", &Connect::cwd).read_with(json::read_path_text),
                               json::optional("env", &Connect::env),
                               json::optional("session", &Connect::session).read_with(read_session_selection));
}
constexpr auto json_record(std::type_identity<NewSession>) {
  return json::record<NewSession>("unit variant HostCommand::NewSession");
}
constexpr auto json_record(std::type_identity<OpenSession>) {
  // Like OpenSessionMode, an absent "replay" leaves it true.
  return json::record<OpenSession>("struct variant HostCommand::OpenSession",
                                   json::required("session_id", &OpenSession::session_id),
                                   json::optional("replay", &OpenSession::replay));
}
constexpr auto json_record(std::type_identity<RefreshSessions>) {
  return json::record<RefreshSessions>("unit variant HostCommand::RefreshSessions");
}
constexpr auto json_record(std::type_identity<DeleteSession>) {
  return json::record<DeleteSession>("struct variant HostCommand::DeleteSession",
                                     json::required("session_id", &DeleteSession::session_id));
}
constexpr auto json_record(std::type_identity<Prompt>) {
  return json::record<Prompt>("struct variant HostCommand::Prompt", json::required("text", &Prompt::text),
                              json::optional("images", &Prompt::images));
}
constexpr auto json_record(std::type_identity<Cancel>) {
  return json::record<Cancel>("unit variant HostCommand::Cancel");
}
constexpr auto json_record(std::type_identity<Authenticate>) {
  return json::record<Authenticate>("struct variant HostCommand::Authenticate",
                                    json::required("method_id", &Authenticate::method_id));
}
constexpr auto json_record(std::type_identity<RetrySession>) {
  return json::record<RetrySession>("unit variant HostCommand::RetrySession");
}
constexpr auto json_record(std::type_identity<PermissionResponse>) {
  // An absent "option_id" leaves std::nullopt, which is handed on unchanged to the permission
  // broker.
  return json::record<PermissionResponse>("struct variant HostCommand::PermissionResponse",
                                          json::required("request_id", &PermissionResponse::request_id),
                                          json::optional("option_id", &PermissionResponse::option_id));
}
constexpr auto json_record(std::type_identity<SetConfig>) {
  // "value" may be any JSON value and is stored as it is, for the agent's config to interpret.
  return json::record<SetConfig>("struct variant HostCommand::SetConfig",
                                 json::required("config_id", &SetConfig::config_id),
                                 json::required("value", &SetConfig::value));
}
constexpr auto json_record(std::type_identity<Disconnect>) {
  return json::record<Disconnect>("unit variant HostCommand::Disconnect");
}

}  // namespace command

// The fallback for both optional "registry_url" fields above.
std::string default_registry_url() { return "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json"; }

core::Result<HostCommand> parse_host_command(std::string_view line) {
  // The line must hold exactly one JSON value.
  json::TextSource source(line);
  HostCommand command;
  // The tag is read first and then the fields of the record it chose; the error carries the
  // reader's message unchanged.
  if (auto read = json::read_tagged_union(source, command, command_tag); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Checked after the union, so content left on the line after the value fails the command instead
  // of being dropped.
  if (auto end = source.finish(); !end) return std::unexpected(std::move(end.error()));
  return command;
}

}  // namespace teskel::host
