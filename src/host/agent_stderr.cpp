// Capture of the agent's stderr and the report of its unexpected exit.
#include "host/agent_stderr.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "core/utf8.hpp"
#include "platform/loop_gate.hpp"
#include "platform/output_pump.hpp"

namespace teskel::host {

namespace {

using boost::asio::awaitable;
using Push = platform::OutputPump::Push;

/// How long our stderr's reader may take nothing before the agent's stderr is dropped rather than
/// waited for.
constexpr auto reader_patience = std::chrono::seconds(1);

/// Waits until `bytes` fit in our stderr's queue, at most `patience`; true when they do (or when
/// it takes nothing more).
awaitable<bool> room_within(std::size_t bytes, std::chrono::steady_clock::duration patience) {
  struct Wait {
    boost::asio::steady_timer timer;
    bool room = false;
  };
  auto wait =
      std::make_shared<Wait>(Wait{boost::asio::steady_timer(co_await boost::asio::this_coro::executor, patience)});
  platform::host_stderr().when_room(bytes, [waiting = std::weak_ptr<Wait>(wait)] {
    // The writer's thread passes the news to the loop, where the timer lives and may already be gone.
    (void)platform::loop_gate().post([waiting] {
      if (auto still = waiting.lock()) {
        still->room = true;
        still->timer.cancel();
      }
    });
  });
  co_await wait->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return wait->room;
}

/// The copy of the agent's stderr to ours. While our reader is behind but taking bytes, the copy
/// waits for it, and the agent's own pipe holds the rest as it would for any slow reader; once the
/// reader has taken nothing for `reader_patience`, the copy drops what does not fit, and says how
/// much when it gets through again or ends.
class StderrCopy {
 public:
  awaitable<void> pass(std::string_view bytes) {
    if (dropped_ > 0) {
      if (say_dropped(false) == Push::dropped) {
        dropped_ += bytes.size();  // the reader is still away: nothing waits for it now
        co_return;
      }
    }
    platform::OutputPump& out = platform::host_stderr();
    Push pushed = out.push(bytes);
    std::uint64_t progress = out.taken();
    while (pushed == Push::dropped) {
      if (!co_await room_within(bytes.size(), reader_patience)) {
        if (out.taken() == progress) {
          dropped_ += bytes.size();
          co_return;
        }
        progress = out.taken();
      }
      pushed = out.push(bytes);
    }
    if (pushed == Push::queued) at_line_start_ = bytes.back() == '\n';
  }

  /// Says what was dropped, if anything, before the copy ends.
  void finish() {
    if (dropped_ > 0) (void)say_dropped(true);
  }

 private:
  Push say_dropped(bool past_limit) {
    std::string notice = at_line_start_ ? "" : "\n";
    notice += "dropped " + std::to_string(dropped_) + " bytes of ACP agent stderr while this stream was not read\n";
    const Push pushed = past_limit ? platform::host_stderr().push_notice(notice) : platform::host_stderr().push(notice);
    if (pushed != Push::dropped) {
      dropped_ = 0;
      at_line_start_ = true;
    }
    return pushed;
  }

  std::uint64_t dropped_ = 0;
  bool at_line_start_ = true;
};

/// The trimmed tail below a report: "\n\nAgent output:\n" and the text, or nothing when the agent
/// wrote only white space.
std::string agent_output(const StderrTail& tail) {
  const std::string decoded = core::utf8_lossy(tail.bytes());
  const std::string_view output = core::trim_unicode_whitespace(decoded);
  if (output.empty()) return {};
  return "\n\nAgent output:\n" + std::string(output);
}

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

awaitable<void> capture_agent_stderr(boost::asio::posix::stream_descriptor pipe, std::shared_ptr<StderrTail> tail) {
  StderrCopy copy;
  char buffer[1024];
  while (true) {
    auto [ec, n] =
        co_await pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof || (!ec && n == 0)) break;
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) break;
      copy.finish();
      (void)platform::host_stderr().push("could not read ACP agent stderr: " + ec.message() + "\n");
      co_return;
    }
    const std::string_view chunk(buffer, n);
    tail->append(chunk);
    co_await copy.pass(chunk);
  }
  copy.finish();
}

core::Error agent_exit_error(const platform::WaitStatus& status, const StderrTail& tail) {
  const std::string exit_text = status.exited() ? "exit code " + std::to_string(status.exit_code()) : "a signal";
  const std::string message = "ACP agent exited unexpectedly with " + exit_text;
  const std::string output = agent_output(tail);
  if (output.empty()) return core::Error(message);
  return core::Error(message + "." + output);
}

core::Error with_agent_output(core::Error error, const StderrTail& tail) {
  const std::string output = agent_output(tail);
  if (output.empty()) return error;
  return core::Error(error.render() + output);
}

}  // namespace teskel::host
