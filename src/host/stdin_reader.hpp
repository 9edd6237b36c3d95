// The intake: a dedicated thread reads stdin line by line and hands parsed commands to the loop.
#pragma once

#include <memory>

#include "host/event_output.hpp"
#include "host/host_command.hpp"
#include "platform/channel.hpp"

namespace teskel::host {

/// Starts the reader thread on `fd`. Must be called on the loop thread. Each line is parsed on the
/// reader thread; commands are sent to `commands` on the loop thread, parse failures go straight to
/// `events`. The channel closes when the input ends, cannot be read, or `run` stops taking commands.
/// Fails with the system's description when the thread cannot be started.
core::Status start_stdin_reader(int fd, platform::Sender<HostCommand> commands, std::shared_ptr<EventQueue> events);

/// Splits a byte stream into lines: "\n" ends a line, one "\r" before it is dropped, and a last
/// line without "\n" counts. Kept apart from the thread so that the fuzzer can drive it.
///
/// Not the agent's framer (acp::LineBuffer) on purpose: the two serve opposite traffic. The agent
/// streams many lines fast, so its buffer is reused, lines are views into it and a line has a cap;
/// the extension sends a command now and then, of any length (a prompt with images), so each line
/// here has no cap and takes its memory with it when it is handed on, and nothing stays held
/// between commands.
class LineSplitter {
 public:
  /// Feeds more bytes; `on_line` is called with each complete line. Stops early and returns false
  /// when `on_line` returns false.
  template <class F>
  bool feed(std::string_view bytes, F&& on_line) {
    std::size_t start = 0;
    while (true) {
      const std::size_t newline = bytes.find('\n', start);
      if (newline == std::string_view::npos) break;
      pending_.append(bytes.substr(start, newline - start));
      start = newline + 1;
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      std::string line = std::move(pending_);
      pending_.clear();
      if (!on_line(std::move(line))) return false;
    }
    pending_.append(bytes.substr(start));
    return true;
  }

  /// At the end of input: the last line when it had no "\n".
  std::optional<std::string> finish() {
    if (pending_.empty()) return std::nullopt;
    std::string line = std::move(pending_);
    pending_.clear();
    return line;
  }

 private:
  std::string pending_;
};

}  // namespace teskel::host
