// Reads the ACP params of the file and terminal requests and writes their ACP responses.
#include "client_io/client_handlers.hpp"

#include <cstdint>
#include <limits>

#include "client_io/terminal_output_json.hpp"

namespace teskel::client_io {

namespace {

using nlohmann::ordered_json;

// The params were read through the schema already; these reads only guard against a caller that
// skipped that, so that no JSON exception escapes.

core::Error bad_field(const char* key) { return core::Error(std::string("invalid params: field `") + key + "`"); }

core::Result<std::string> text_field(const ordered_json& params, const char* key) {
  auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return std::unexpected(bad_field(key));
  return found->get<std::string>();
}

template <class T>
core::Result<std::optional<T>> optional_unsigned(const ordered_json& params, const char* key) {
  auto found = params.find(key);
  if (found == params.end() || found->is_null()) return std::optional<T>();
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return std::unexpected(bad_field(key));
  }
  return std::optional<T>(found->get<T>());
}

core::Result<CreateTerminalRequest> read_create_request(const ordered_json& params) {
  CreateTerminalRequest request;
  auto command = text_field(params, "command");
  if (!command) return std::unexpected(std::move(command.error()));
  request.command = std::move(*command);
  if (auto args = params.find("args"); args != params.end() && !args->is_null()) {
    if (!args->is_array()) return std::unexpected(bad_field("args"));
    for (const auto& arg : *args) {
      if (!arg.is_string()) return std::unexpected(bad_field("args"));
      request.args.push_back(arg.get<std::string>());
    }
  }
  if (auto env = params.find("env"); env != params.end() && !env->is_null()) {
    if (!env->is_array()) return std::unexpected(bad_field("env"));
    for (const auto& variable : *env) {
      if (!variable.is_object()) return std::unexpected(bad_field("env"));
      auto name = text_field(variable, "name");
      auto value = text_field(variable, "value");
      if (!name || !value) return std::unexpected(bad_field("env"));
      request.env.emplace_back(std::move(*name), std::move(*value));
    }
  }
  if (auto cwd = params.find("cwd"); cwd != params.end() && !cwd->is_null()) {
    if (!cwd->is_string()) return std::unexpected(bad_field("cwd"));
    request.cwd = cwd->get<std::string>();
  }
  auto limit = optional_unsigned<std::uint64_t>(params, "outputByteLimit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  request.output_byte_limit = *limit;
  return request;
}

ordered_json empty_result() { return ordered_json::object(); }

/// A terminal request answered with an empty object: `action` on the params' "terminalId".
HandlerResult terminal_action(WorkspaceIo workspace, ordered_json params,
                              boost::asio::awaitable<core::Status> (WorkspaceIo::*action)(std::string) const) {
  auto id = text_field(params, "terminalId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto done = co_await (workspace.*action)(std::move(*id));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return empty_result();
}

}  // namespace

ordered_json to_json(const TerminalExitStatus& status) {
  ordered_json json = ordered_json::object();
  if (status.exit_code) json["exitCode"] = *status.exit_code;
  if (status.signal) json["signal"] = *status.signal;
  return json;
}

HandlerResult handle_read_text_file(WorkspaceIo workspace, ordered_json params) {
  auto path = text_field(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto line = optional_unsigned<std::uint32_t>(params, "line");
  if (!line) co_return std::unexpected(std::move(line.error()));
  auto limit = optional_unsigned<std::uint32_t>(params, "limit");
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  // Arguments are named locals: g++ 12 mishandles temporaries that live across a co_await.
  ReadTextFileRequest request{.path = std::move(*path), .line = *line, .limit = *limit};
  auto content = co_await workspace.read_text_file(std::move(request));
  if (!content) co_return std::unexpected(std::move(content.error()));
  ordered_json response = ordered_json::object();
  response["content"] = std::move(*content);
  co_return response;
}

HandlerResult handle_write_text_file(WorkspaceIo workspace, ordered_json params) {
  auto path = text_field(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto content = text_field(params, "content");
  if (!content) co_return std::unexpected(std::move(content.error()));
  WriteTextFileRequest request{.path = std::move(*path), .content = std::move(*content)};
  auto written = co_await workspace.write_text_file(std::move(request));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return empty_result();
}

HandlerResult handle_create_terminal(WorkspaceIo workspace, ordered_json params) {
  auto request = read_create_request(params);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto id = co_await workspace.create_terminal(std::move(*request));
  if (!id) co_return std::unexpected(std::move(id.error()));
  ordered_json response = ordered_json::object();
  response["terminalId"] = std::move(*id);
  co_return response;
}

boost::asio::awaitable<core::Result<JsonText>> handle_terminal_output(WorkspaceIo workspace, ordered_json params) {
  auto id = text_field(params, "terminalId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Up to 64 MiB of output: escaped from the entry's own buffer into the answer, never first
  // copied out as text (which would hold it two or three times over).
  auto entry = workspace.terminals().entry(*id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const TerminalEntry& terminal = **entry;
  co_return JsonText{terminal_output_json(terminal.output, terminal.exit_status)};
}

HandlerResult handle_release_terminal(WorkspaceIo workspace, ordered_json params) {
  return terminal_action(std::move(workspace), std::move(params), &WorkspaceIo::release_terminal);
}

HandlerResult handle_wait_for_terminal_exit(WorkspaceIo workspace, ordered_json params) {
  auto id = text_field(params, "terminalId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto status = co_await workspace.wait_for_terminal(std::move(*id));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return to_json(*status);
}

HandlerResult handle_kill_terminal(WorkspaceIo workspace, ordered_json params) {
  return terminal_action(std::move(workspace), std::move(params), &WorkspaceIo::kill_terminal);
}

}  // namespace teskel::client_io
