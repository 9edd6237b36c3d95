// The host process: wires stdin and stdout to the command loop and stops, whatever the extension does.
#include "host/host_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "host/command_loop.hpp"
#include "host/event_output.hpp"
#include "host/stdin_reader.hpp"
#include "platform/loop_gate.hpp"
#include "platform/output_pump.hpp"
#include "platform/runtime.hpp"

namespace teskel::host {

namespace {

/// How long the stop may still spend writing what is queued for stdout and stderr. An extension that
/// reads gets its last lines well within it; one that stopped reading cannot hold the exit up.
constexpr auto final_output_limit = std::chrono::seconds(2);

/// Started without descriptor 0, 1 or 2, the process would hand that number to the first file it
/// opens (the loop's own descriptors), and reads or writes meant for the extension would land there.
/// A missing one is filled with /dev/null opened read-only: stdin then reads as ended, and writes to
/// stdout or stderr fail, as they do on a closed descriptor.
void occupy_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

[[noreturn]] void fail_start(const std::string& message) {
  const std::string line = "Failed building the Runtime: " + message + "\n";
  (void)platform::write_through(STDERR_FILENO, line);
  std::_Exit(1);
}

[[noreturn]] void fail_process(const std::string& message, std::chrono::steady_clock::time_point deadline) {
  platform::host_stderr().stop(deadline, "Error: " + message + "\n");
  std::_Exit(1);
}

/// Runs the command loop to its end and returns its result; the loop and every task still on it
/// (list and install tasks, a released connection) are destroyed before this returns, which kills
/// their agent processes.
core::Status serve(std::unique_ptr<boost::asio::io_context> io, const std::shared_ptr<EventQueue>& events,
                   const AgentTimeouts& timeouts) {
  std::optional<core::Status> result;
  platform::loop_gate().open(io->get_executor());
  auto [commands_tx, commands_rx] = platform::make_channel<HostCommand>(io->get_executor());
  if (auto started = start_stdin_reader(STDIN_FILENO, std::move(commands_tx), events); !started) {
    result = std::unexpected(std::move(started.error()).context("could not start reading extension input"));
  } else {
    boost::asio::co_spawn(*io, run_command_loop(std::move(commands_rx), timeouts),
                          [&](std::exception_ptr error, core::Status status) {
                            if (error) {
                              try {
                                std::rethrow_exception(error);
                              } catch (const std::exception& e) {
                                status = core::fail(e.what());
                              }
                            }
                            result = std::move(status);
                            io->stop();
                          });
    io->run();
  }
  platform::loop_gate().close();
  io.reset();
  return result.value_or(core::Status{});
}

}  // namespace

void run_host(AgentTimeouts timeouts) {
  occupy_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);

  auto io = platform::build_runtime();
  if (!io) fail_start(io.error().render());

  std::shared_ptr<EventQueue> events;
  try {
    events = std::make_shared<EventQueue>(STDOUT_FILENO);
  } catch (const std::system_error& error) {
    fail_start(error.code().message());
  }
  if (auto installed = install_event_sink(events); !installed) {
    fail_process(installed.error().render(), std::chrono::steady_clock::now() + final_output_limit);
  }

  const core::Status result = serve(std::move(*io), events, timeouts);

  const auto deadline = std::chrono::steady_clock::now() + final_output_limit;
  const bool stdout_free = events->stop(deadline);
  if (!result) {
    // The last line goes out directly, which needs the writer gone; a writer still stuck on an
    // extension that does not read leaves stderr as the only place for the error.
    if (!stdout_free) fail_process(result.error().render(), deadline);
    const Event last = error_event(result.error().render());
    if (auto written = write_event(STDOUT_FILENO, last); !written) fail_process(written.error().render(), deadline);
  }
  platform::host_stderr().stop(deadline);
  // Threads that may still block (the stdin reader, transfers on the blocking pool) must not hold
  // the process up.
  std::_Exit(0);
}

}  // namespace teskel::host
