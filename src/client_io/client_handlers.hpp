// The bodies of the agent's file and terminal requests: ACP params in, ACP result or error out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "client_io/workspace_io.hpp"
#include "core/error.hpp"

namespace teskel::client_io {

/// Each takes the request's params, already read into the shape of its ACP request type, and a
/// copy of the connection's WorkspaceIo, and yields the ACP response object or the error whose
/// outermost message the connection sends as the data of -32603 "Internal error".
using HandlerResult = boost::asio::awaitable<core::Result<nlohmann::ordered_json>>;

/// "fs/read_text_file" (ReadTextFileRequest) -> {"content": text}.
HandlerResult handle_read_text_file(WorkspaceIo workspace, nlohmann::ordered_json params);
/// "fs/write_text_file" (WriteTextFileRequest) -> {}.
HandlerResult handle_write_text_file(WorkspaceIo workspace, nlohmann::ordered_json params);
/// "terminal/create" (CreateTerminalRequest) -> {"terminalId": id}.
HandlerResult handle_create_terminal(WorkspaceIo workspace, nlohmann::ordered_json params);
/// A result already written as compact JSON text, so that a large answer is held once.
struct JsonText {
  std::string text;
};

/// "terminal/output" (TerminalOutputRequest) -> {"output", "truncated", "exitStatus" once recorded},
/// written straight from the terminal's retained output.
boost::asio::awaitable<core::Result<JsonText>> handle_terminal_output(WorkspaceIo workspace,
                                                                      nlohmann::ordered_json params);
/// "terminal/release" (ReleaseTerminalRequest) -> {}.
HandlerResult handle_release_terminal(WorkspaceIo workspace, nlohmann::ordered_json params);
/// "terminal/wait_for_exit" (WaitForTerminalExitRequest) -> {"exitCode"?, "signal"?}.
HandlerResult handle_wait_for_terminal_exit(WorkspaceIo workspace, nlohmann::ordered_json params);
/// "terminal/kill" (KillTerminalRequest) -> {}.
HandlerResult handle_kill_terminal(WorkspaceIo workspace, nlohmann::ordered_json params);

/// TerminalExitStatus as ACP JSON: "exitCode" and "signal", each only when present.
nlohmann::ordered_json to_json(const TerminalExitStatus& status);

}  // namespace teskel::client_io
