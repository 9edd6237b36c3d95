// The two output readers and the exit watcher of a terminal.
#include "client_io/terminal_entry.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace teskel::client_io {

TerminalExitStatus exit_status_from_wait(const platform::WaitStatus& status) {
  if (status.exited()) return {.exit_code = static_cast<std::uint32_t>(status.exit_code()), .signal = std::nullopt};
  if (status.signaled()) return {.exit_code = std::nullopt, .signal = std::to_string(status.term_signal())};
  return {};
}

boost::asio::awaitable<void> capture_output(boost::asio::posix::stream_descriptor pipe,
                                            std::shared_ptr<TerminalEntry> entry) {
  std::array<char, 8192> buffer{};
  while (true) {
    auto [error, n] =
        co_await pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    entry->output.append(std::string_view(buffer.data(), n));
    if (error) break;  // the end of the stream, or a read error, which counts as the end
  }
  pipe.close();
  if (--entry->open_streams == 0) entry->output_closed.notify_all();
}

boost::asio::awaitable<void> watch_exit(std::shared_ptr<TerminalEntry> entry) {
  if (!entry->child) co_return;
  const auto waited = co_await entry->child->wait();
  TerminalExitStatus status;
  if (waited) {
    // Recorded only once all output is in, so a status seen implies the complete output.
    while (entry->open_streams != 0) co_await entry->output_closed.wait();
    status = exit_status_from_wait(*waited);
  }
  entry->exit_status = status;
  entry->child.reset();
  entry->exited.notify_all();
}

}  // namespace teskel::client_io
