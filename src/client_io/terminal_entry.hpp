// One terminal: its process, its retained output and its exit status, and the tasks that fill them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client_io/output_buffer.hpp"
#include "platform/child_process.hpp"
#include "platform/notify.hpp"

namespace teskel::client_io {

/// How a terminal's process ended: "exitCode" when it exited by itself, "signal" (the number in
/// decimal) when a signal ended it, neither when the status could not be read.
struct TerminalExitStatus {
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;

  friend bool operator==(const TerminalExitStatus&, const TerminalExitStatus&) = default;
};

/// The exit status read from a wait status: an exit with its code, or the signal that ended the
/// process; neither for a status that is not an end (a stopped process).
TerminalExitStatus exit_status_from_wait(const platform::WaitStatus& status);

/// The state of one terminal, shared by the table, its three tasks and the requests working on it.
/// Touched only on the loop thread.
struct TerminalEntry {
  TerminalEntry(const boost::asio::any_io_executor& executor, platform::ChildProcess process, std::size_t limit)
      : child(std::move(process)), output(limit), output_closed(executor), exited(executor) {}

  /// The process, until its exit status is recorded; dropping it kills a process still running.
  std::optional<platform::ChildProcess> child;
  /// Standard output and standard error together, the latest bytes up to the limit.
  OutputBuffer output;
  /// Recorded once, after the process ended and both pipes reached their end.
  std::optional<TerminalExitStatus> exit_status;
  /// The output pipes still being read.
  int open_streams = 2;
  /// Raised when open_streams reaches 0.
  platform::Notify output_closed;
  /// Raised once exit_status is recorded.
  platform::Notify exited;
};

/// Reads one output pipe (8 KiB at a time) into the entry until its end; a read error counts as the
/// end. The reader that closes the last open pipe raises output_closed.
boost::asio::awaitable<void> capture_output(boost::asio::posix::stream_descriptor pipe,
                                            std::shared_ptr<TerminalEntry> entry);

/// Waits for the process to end (event-driven, on its pidfd), then for both pipes to end, and
/// records the exit status, drops the process and raises exited. When the process cannot be
/// waited for, a status with neither field is recorded at once.
boost::asio::awaitable<void> watch_exit(std::shared_ptr<TerminalEntry> entry);

}  // namespace teskel::client_io
