// The agent's stderr: copied through to ours, its last 12,288 bytes kept for the exit report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "platform/child_process.hpp"

namespace teskel::host {

/// The newest bytes the agent wrote to its stderr.
class StderrTail {
 public:
  static constexpr std::size_t capacity = 12288;

  void append(std::string_view bytes);
  [[nodiscard]] std::string bytes() const;

 private:
  mutable std::mutex mutex_;
  std::string tail_;
};

/// Copies the agent's stderr into `tail` and to the host's stderr as it arrives (1 KiB reads), until
/// the end of the stream or a read error. While our stderr's reader is behind, the copy waits for
/// it (the agent's pipe holds the rest); once the reader has taken nothing for a second, what does
/// not fit is dropped, and a line on our stderr says how many bytes. The tail gets every byte.
boost::asio::awaitable<void> capture_agent_stderr(boost::asio::posix::stream_descriptor pipe,
                                                  std::shared_ptr<StderrTail> tail);

/// The connection's error when the agent exited first: its exit code (or "a signal") and, when
/// there is any, the trimmed tail of its stderr.
core::Error agent_exit_error(const platform::WaitStatus& status, const StderrTail& tail);

/// `error` with the trimmed tail of the agent's stderr below it, in the exit report's form
/// ("\n\nAgent output:\n" and the text); unchanged when the tail holds only white space. For a
/// connection that failed because the agent hung up: what it wrote on its way out is the cause.
core::Error with_agent_output(core::Error error, const StderrTail& tail);

}  // namespace teskel::host
