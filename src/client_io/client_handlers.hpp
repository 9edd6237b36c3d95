// The bodies of the agent's file and terminal requests: read requests in, ACP result or error out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "acp/client_requests.hpp"
#include "acp/responder.hpp"
#include "client_io/workspace_io.hpp"
#include "core/error.hpp"
#include "json/value.hpp"

namespace teskel::client_io {

/// Each takes the request as read from its params and a copy of the connection's WorkspaceIo, and
/// yields the ACP response object or the error whose outermost message the connection sends as the
/// data of -32603 "Internal error".
using HandlerResult = boost::asio::awaitable<core::Result<json::Json>>;

/// "fs/write_text_file" -> {}.
HandlerResult handle_write_text_file(WorkspaceIo workspace, acp::WriteTextFileRequest request);
/// "terminal/create" -> {"terminalId": id}.
HandlerResult handle_create_terminal(WorkspaceIo workspace, acp::CreateTerminalRequest request);
/// A result written piece by piece while it is sent, so that a large one is never held whole.
struct StreamedJson {
  acp::ResultPieces pieces;
};

/// "fs/read_text_file" -> {"content": text}: the selected lines are found first (so that a failure
/// is still answered as one), then read and escaped a piece at a time as the answer is written.
boost::asio::awaitable<core::Result<StreamedJson>> handle_read_text_file(WorkspaceIo workspace,
                                                                         acp::ReadTextFileRequest request);

/// "terminal/output" -> {"output", "truncated", "exitStatus" once recorded}: the output as it is
/// when asked for, escaped a piece at a time from the terminal's own buffer as the answer is written.
boost::asio::awaitable<core::Result<StreamedJson>> handle_terminal_output(WorkspaceIo workspace,
                                                                          acp::TerminalOutputRequest request);
/// "terminal/release" -> {}.
HandlerResult handle_release_terminal(WorkspaceIo workspace, acp::ReleaseTerminalRequest request);
/// "terminal/wait_for_exit" -> {"exitCode"?, "signal"?}.
HandlerResult handle_wait_for_terminal_exit(WorkspaceIo workspace, acp::WaitForTerminalExitRequest request);
/// "terminal/kill" -> {}.
HandlerResult handle_kill_terminal(WorkspaceIo workspace, acp::KillTerminalRequest request);

/// TerminalExitStatus as ACP JSON: "exitCode" and "signal", each only when present.
json::Json to_json(const TerminalExitStatus& status);

}  // namespace teskel::client_io
