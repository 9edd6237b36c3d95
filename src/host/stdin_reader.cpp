// The stdin reader thread: 8 KiB reads, lines of any length, UTF-8 checked per line.
#include "host/stdin_reader.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "core/utf8.hpp"
#include "platform/loop_gate.hpp"

namespace teskel::host {

namespace {

/// What the reader thread shares with the loop. The sender is touched only on the loop thread.
struct Link {
  platform::Sender<HostCommand> commands;
  std::atomic<bool> run_stopped{false};
};

void read_loop(int fd, Link* link, const std::shared_ptr<EventQueue>& events) {
  auto& gate = platform::loop_gate();
  const auto deliver = [&](std::string line) -> bool {
    if (link->run_stopped.load()) return false;
    if (!core::is_valid_utf8(line)) {
      events->push(error_event("could not read extension input: stream did not contain valid UTF-8"));
      return false;
    }
    auto command = parse_host_command(line);
    if (!command) {
      events->push(error_event("invalid host command: " + command.error().render()));
      return true;
    }
    return gate.post([link, command = std::move(*command)]() mutable {
      if (!link->commands.send(std::move(command))) link->run_stopped = true;
    });
  };

  LineSplitter splitter;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      events->push(error_event(std::string("could not read extension input: ") + std::strerror(errno)));
      break;
    }
    if (n == 0) {
      if (auto last = splitter.finish()) deliver(std::move(*last));
      break;
    }
    if (!splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), deliver)) break;
  }
  // Closing the channel ends `run`; when the loop is already gone the link is simply left behind.
  gate.post([link] { delete link; });
}

}  // namespace

core::Status start_stdin_reader(int fd, platform::Sender<HostCommand> commands, std::shared_ptr<EventQueue> events) {
  auto link = std::make_unique<Link>(std::move(commands));
  try {
    std::thread(read_loop, fd, link.get(), std::move(events)).detach();
  } catch (const std::system_error& error) {
    return core::fail(error.code().message());
  }
  (void)link.release();  // the thread's now; it hands it back to the loop to delete
  return {};
}

}  // namespace teskel::host
