// The file and terminal requests served on the workspace, and their ACP responses.
#include "client_io/client_handlers.hpp"

#include <cstdint>
#include <memory>

#include "client_io/terminal_output_json.hpp"
#include "client_io/text_file_lines.hpp"
#include "platform/blocking_pool.hpp"

namespace teskel::client_io {

namespace {

using json::Json;

Json empty_result() { return Json::object(); }

/// A terminal request answered with an empty object: `action` on the terminal's id.
HandlerResult terminal_action(WorkspaceIo workspace, std::string terminal_id,
                              boost::asio::awaitable<core::Status> (WorkspaceIo::*action)(std::string) const) {
  auto done = co_await (workspace.*action)(std::move(terminal_id));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return empty_result();
}

/// How much of a file or of a terminal's output goes into one piece of its answer: up to six times
/// as much once escaped.
constexpr std::size_t answer_piece_bytes = 256 * 1024;

/// The "fs/read_text_file" result {"content": ...} of the selected lines, made one piece at a time.
struct ContentPieces {
  explicit ContentPieces(SelectedLines lines) : selected(std::move(lines)), next(selected.range.begin) {}

  /// Blocks: reads and escapes the next piece of the file.
  core::Result<std::string> produce() {
    std::string out;
    if (!started) {
      out = R"({"content":")";
      started = true;
    }
    auto took = append_escaped_piece(selected.file->get(), next, selected.range.end, answer_piece_bytes, out);
    if (!took) return std::unexpected(std::move(took.error()).context("reading " + selected.path));
    next += *took;
    // A file that became shorter since it was checked ends its content early.
    if (*took == 0 || next >= selected.range.end) {
      out += R"("})";
      done = true;
    }
    return out;
  }

  SelectedLines selected;
  std::uint64_t next;
  bool started = false;
  bool done = false;
};

boost::asio::awaitable<acp::ProtocolResult<std::string>> next_content_piece(std::shared_ptr<ContentPieces> pieces) {
  if (pieces->done) co_return std::string();
  auto job = [pieces] { return pieces->produce(); };
  auto piece = co_await platform::run_blocking(std::move(job));
  if (!piece) co_return std::unexpected(acp::ProtocolError{-32603, piece.error().render(), std::nullopt});
  co_return std::move(*piece);
}

/// Escaping a piece of the output costs about as much as writing it: done on the loop, between
/// the writes, so that no other thread ever reads the blocks the terminal writes into.
boost::asio::awaitable<acp::ProtocolResult<std::string>> next_output_piece(
    std::shared_ptr<TerminalOutputPieces> pieces) {
  co_return pieces->next(answer_piece_bytes);
}

}  // namespace

Json to_json(const TerminalExitStatus& status) {
  Json json = Json::object();
  if (status.exit_code) json["exitCode"] = *status.exit_code;
  if (status.signal) json["signal"] = *status.signal;
  return json;
}

boost::asio::awaitable<core::Result<StreamedJson>> handle_read_text_file(WorkspaceIo workspace,
                                                                         acp::ReadTextFileRequest request) {
  auto selected = co_await workspace.select_lines_of_file(std::move(request));
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  auto pieces = std::make_shared<ContentPieces>(std::move(*selected));
  co_return StreamedJson{[pieces] { return next_content_piece(pieces); }};
}

HandlerResult handle_write_text_file(WorkspaceIo workspace, acp::WriteTextFileRequest request) {
  auto written = co_await workspace.write_text_file(std::move(request));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return empty_result();
}

HandlerResult handle_create_terminal(WorkspaceIo workspace, acp::CreateTerminalRequest request) {
  auto id = co_await workspace.create_terminal(std::move(request));
  if (!id) co_return std::unexpected(std::move(id.error()));
  Json response = Json::object();
  response["terminalId"] = std::move(*id);
  co_return response;
}

boost::asio::awaitable<core::Result<StreamedJson>> handle_terminal_output(WorkspaceIo workspace,
                                                                          acp::TerminalOutputRequest request) {
  auto entry = workspace.terminals().entry(request.terminal_id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const TerminalEntry& terminal = **entry;
  // A terminal released while this answer waits for its turn is still answered, from its entry:
  // it was there when it was asked for.
  auto turn = co_await workspace.terminals().output_turn();
  // The output as it is now, while the terminal may go on writing: up to 64 MiB shared with the
  // terminal's own buffer, never copied out whole.
  auto pieces =
      std::make_shared<TerminalOutputPieces>(terminal.output.snapshot(), terminal.exit_status, std::move(turn));
  co_return StreamedJson{[pieces] { return next_output_piece(pieces); }};
}

HandlerResult handle_release_terminal(WorkspaceIo workspace, acp::ReleaseTerminalRequest request) {
  return terminal_action(std::move(workspace), std::move(request.terminal_id), &WorkspaceIo::release_terminal);
}

HandlerResult handle_wait_for_terminal_exit(WorkspaceIo workspace, acp::WaitForTerminalExitRequest request) {
  auto status = co_await workspace.wait_for_terminal(std::move(request.terminal_id));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return to_json(*status);
}

HandlerResult handle_kill_terminal(WorkspaceIo workspace, acp::KillTerminalRequest request) {
  return terminal_action(std::move(workspace), std::move(request.terminal_id), &WorkspaceIo::kill_terminal);
}

}  // namespace teskel::client_io
