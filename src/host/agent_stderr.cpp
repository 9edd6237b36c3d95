// Capture of the agent's stderr and the report of its unexpected exit.
#include "host/agent_stderr.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.hpp"
#include "platform/output_pump.hpp"

namespace teskel::host {

namespace {
/// Our stderr may be read late or never: the copy is handed to its own writer and dropped when that
/// writer is too far behind, so that the loop never waits for it.
void write_to_stderr(std::string_view bytes) { (void)platform::host_stderr().push(bytes); }
}  // namespace

void StderrTail::append(std::string_view bytes) {
  std::scoped_lock lock(mutex_);
  tail_.append(bytes);
  if (tail_.size() > capacity) tail_.erase(0, tail_.size() - capacity);
}

std::string StderrTail::bytes() const {
  std::scoped_lock lock(mutex_);
  return tail_;
}

boost::asio::awaitable<void> capture_agent_stderr(boost::asio::posix::stream_descriptor pipe,
                                                  std::shared_ptr<StderrTail> tail) {
  char buffer[1024];
  while (true) {
    auto [ec, n] =
        co_await pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return;
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) co_return;
      write_to_stderr("could not read ACP agent stderr: " + ec.message() + "\n");
      co_return;
    }
    const std::string_view chunk(buffer, n);
    write_to_stderr(chunk);
    tail->append(chunk);
  }
}

core::Error agent_exit_error(const platform::WaitStatus& status, const StderrTail& tail) {
  const std::string exit_text = status.exited() ? "exit code " + std::to_string(status.exit_code()) : "a signal";
  const std::string decoded = core::utf8_lossy(tail.bytes());
  const std::string_view output = core::trim_unicode_whitespace(decoded);
  if (output.empty()) return core::Error("ACP agent exited unexpectedly with " + exit_text);
  return core::Error("ACP agent exited unexpectedly with " + exit_text + ".\n\nAgent output:\n" + std::string(output));
}

}  // namespace teskel::host
