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

/// Copies the agent's stderr to the host's stderr as it arrives (1 KiB reads) and into `tail`,
/// until the end of the stream or a read error. The copy to our stderr never waits: what its reader
/// leaves no room for is dropped. The tail always gets every byte.
boost::asio::awaitable<void> capture_agent_stderr(boost::asio::posix::stream_descriptor pipe,
                                                  std::shared_ptr<StderrTail> tail);

/// The connection's error when the agent exited first: its exit code (or "a signal") and, when
/// there is any, the trimmed tail of its stderr.
core::Error agent_exit_error(const platform::WaitStatus& status, const StderrTail& tail);

}  // namespace teskel::host
