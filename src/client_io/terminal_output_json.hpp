// The "terminal/output" answer written as JSON text straight from a snapshot of a terminal's output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "client_io/output_buffer.hpp"
#include "client_io/terminal_entry.hpp"
#include "platform/turn_queue.hpp"

namespace teskel::client_io {

/// The TerminalOutputResponse as compact JSON text, {"output":..,"truncated":..,"exitStatus":..}
/// with "exitStatus" only when given, made a piece at a time as it is written to the agent, so
/// that no more than a piece of it is ever held. The pieces joined are exactly what the JSON writer
/// would write; each maximal invalid UTF-8 sequence of the output becomes U+FFFD, also where one
/// runs across two of the buffer's blocks or two pieces.
class TerminalOutputPieces {
 public:
  /// `turn`, if any, is held until the last piece has been made.
  TerminalOutputPieces(OutputSnapshot output, std::optional<TerminalExitStatus> exit_status,
                       platform::TurnQueue::Turn turn = {})
      : output_(std::move(output)), exit_status_(std::move(exit_status)), turn_(std::move(turn)) {}

  /// The next piece: up to `piece_bytes` bytes of the output escaped, the first piece opening the
  /// object and the last closing it; empty once the whole text has been given. The output's blocks
  /// are let go of as the pieces pass them, and the turn with the last piece.
  std::string next(std::size_t piece_bytes);

 private:
  OutputSnapshot output_;
  std::optional<TerminalExitStatus> exit_status_;
  platform::TurnQueue::Turn turn_;
  std::size_t next_ = 0;  // the first byte of the output not escaped yet
  bool started_ = false;
  bool done_ = false;
};

}  // namespace teskel::client_io
