// A started child process: its pipes, an awaitable exit, and a kill when the handle is destroyed.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace teskel::platform {

/// What one standard stream of the child is connected to.
enum class Stdio {
  inherit,  // the host's own stream
  null,     // /dev/null
  pipe,     // a new pipe; the host's end is taken with take_stdin/take_stdout/take_stderr
};

/// How to start a child process.
struct SpawnOptions {
  /// The program. A name with a "/" is used as a path (relative to `cwd` when that is set); a bare
  /// name is searched on the PATH of the child's environment, as execvp does. No shell is involved.
  std::string program{};
  /// The arguments after argv[0] (argv[0] is `program` itself).
  std::vector<std::string> args{};
  /// Added to the host's environment in order: an entry replaces an inherited variable of the same
  /// name, and of two entries with one name the later wins. Nothing is removed.
  std::vector<std::pair<std::string, std::string>> env{};
  /// The child's working directory; empty means the host's own.
  std::string cwd{};
  /// An open directory (borrowed, not closed) that the child enters in place of `cwd`: the very
  /// directory that was opened, whatever its path names by the time the child starts.
  int cwd_dir = -1;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
};

/// The raw wait status of an ended child (as waitpid reports it). Read it through these members
/// only: they are the one decoder of it.
struct WaitStatus {
  int raw = 0;

  /// True when the process exited by itself; exit_code() is then its 8-bit code.
  [[nodiscard]] bool exited() const;
  [[nodiscard]] int exit_code() const;
  /// True when a signal ended the process; term_signal() is then its number.
  [[nodiscard]] bool signaled() const;
  [[nodiscard]] int term_signal() const;

  friend bool operator==(const WaitStatus&, const WaitStatus&) = default;
};

/// One started child process. Move-only; use it on the loop thread only.
///
/// Destroying the handle while the process has not been reaped sends SIGKILL to the process and
/// reaps it before the destructor returns, so no child outlives its handle and none is left a
/// zombie. Processes that the child started itself are not signalled.
class ChildProcess {
 public:
  /// Starts the program. The pipes' host ends are close-on-exec stream descriptors on `executor`.
  /// Signal dispositions and the signal mask are reset to their defaults in the child (the host
  /// ignores SIGPIPE; its children must not inherit that). A failure (program not found or not
  /// executable, working directory unusable, pidfd_open refused) is the OS error text alone.
  static core::Result<ChildProcess> spawn(const boost::asio::any_io_executor& executor, const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const;

  /// The host's end of a piped stream, taken once; nullopt when not piped or already taken.
  std::optional<boost::asio::posix::stream_descriptor> take_stdin();
  std::optional<boost::asio::posix::stream_descriptor> take_stdout();
  std::optional<boost::asio::posix::stream_descriptor> take_stderr();

  /// Sends SIGKILL to the process itself. Succeeds doing nothing once the process has ended.
  /// Needs no new descriptor, nor does a wait: a kill and the wait for its reaping work at the
  /// descriptor limit.
  core::Status kill();

  /// Waits, without blocking the loop, until the process has ended, reaps it and yields its status.
  /// Any number of waits may run at once and all see the same status; a wait in progress stays
  /// valid when the handle is moved or destroyed (destroying kills the process, so it ends).
  /// Honours the awaiting coroutine's cancellation (operation_aborted is thrown).
  [[nodiscard]] boost::asio::awaitable<core::Result<WaitStatus>> wait() const;

  /// The status once the process has been reaped.
  [[nodiscard]] std::optional<WaitStatus> status() const;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state);
  void kill_and_reap() noexcept;

  std::shared_ptr<State> state_;  // null only in a moved-from handle, which may only be destroyed or assigned
  std::optional<boost::asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
};

}  // namespace teskel::platform
