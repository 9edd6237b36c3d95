// The terminal table of one connection and the operations behind the agent's terminal requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp/client_requests.hpp"
#include "client_io/terminal_entry.hpp"
#include "core/error.hpp"
#include "platform/turn_queue.hpp"
#include "platform/unique_fd.hpp"

namespace teskel::client_io {

/// Output kept when the request names no limit, and the most ever kept.
inline constexpr std::size_t default_output_byte_limit = 1024 * 1024;
inline constexpr std::size_t max_output_byte_limit = 64 * 1024 * 1024;

/// The limit a terminal keeps for a requested "outputByteLimit".
std::size_t effective_output_byte_limit(std::optional<std::uint64_t> requested);

/// "starting terminal command `{command}`": the message of every failure to start a terminal.
std::string starting_terminal_message(const std::string& command);

/// A connection's terminals by id. Copies share one table. Use on the loop thread only; nothing
/// here holds up a request on one terminal while another waits (a wait for exit never delays an
/// output, kill or release of the same terminal).
class TerminalManager {
 public:
  TerminalManager();

  /// Starts `request.command` with its args, exactly that program and never through a shell, in
  /// the open directory `cwd`, with the env entries added to the host's environment, stdin from
  /// /dev/null and stdout and stderr on two pipes; yields the new terminal's id (a random v4 UUID).
  /// Fails with starting_terminal_message over the OS error. The request's own "cwd" is settled
  /// by WorkspaceIo, which opens `cwd`.
  [[nodiscard]] boost::asio::awaitable<core::Result<std::string>> create(platform::UniqueFd cwd,
                                                                         acp::CreateTerminalRequest request) const;

  /// The entry of `id`, or "unknown terminal `{id}`".
  [[nodiscard]] core::Result<std::shared_ptr<TerminalEntry>> entry(const std::string& id) const;

  /// Waits until no other "terminal/output" answer of the connection is being made, and yields the
  /// turn to make one; the answer holds it until its last piece is made. Each answer reads a
  /// snapshot of its terminal's output while it is written, and a terminal that writes on meanwhile
  /// copies the blocks that a snapshot shares; taken one at a time, when each answer's turn comes,
  /// the snapshots never cost more than one terminal's output, however many answers are asked for.
  /// The answers are written one after another anyway.
  [[nodiscard]] boost::asio::awaitable<platform::TurnQueue::Turn> output_turn() const { return output_turns_.take(); }

  /// Waits until the exit status is recorded and yields it. No time-out.
  [[nodiscard]] boost::asio::awaitable<core::Result<TerminalExitStatus>> wait(std::string id) const;

  /// SIGKILL to the process itself, waiting until it is reaped; nothing once the status is recorded.
  /// Fails with "killing terminal {id}" over the OS error. The entry stays readable.
  [[nodiscard]] boost::asio::awaitable<core::Status> kill(std::string id) const;

  /// Removes the terminal and kills its process (a failed kill is ignored). A wait already in
  /// progress is still answered with the status.
  [[nodiscard]] boost::asio::awaitable<core::Status> release(std::string id) const;

  /// Empties the table and kills every process it held. Cannot fail.
  [[nodiscard]] boost::asio::awaitable<void> shutdown() const;

  [[nodiscard]] std::size_t size() const { return table_->size(); }

 private:
  using Table = std::unordered_map<std::string, std::shared_ptr<TerminalEntry>>;
  std::shared_ptr<Table> table_;
  platform::TurnQueue output_turns_;
};

}  // namespace teskel::client_io
