// Child processes over posix_spawn with a pidfd, so that their exit is awaited on the loop.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "core/keyed_hash.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

// glibc 2.36's <sys/pidfd.h> declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace teskel::platform {

// ---- WaitStatus ---------------------------------------------------------------------------------

bool WaitStatus::exited() const { return WIFEXITED(raw); }
int WaitStatus::exit_code() const { return WEXITSTATUS(raw); }
bool WaitStatus::signaled() const { return WIFSIGNALED(raw); }
int WaitStatus::term_signal() const { return WTERMSIG(raw); }

// ---- the shared state ---------------------------------------------------------------------------

/// What a handle and its waits share: the process and, once reaped, its status.
struct ChildProcess::State {
  State(pid_t p, boost::asio::posix::stream_descriptor fd) : pid(p), pidfd(std::move(fd)) {}

  pid_t pid;
  /// Registered with the loop once, at the start; every wait shares it, so waiting needs no
  /// descriptor of its own.
  boost::asio::posix::stream_descriptor pidfd;
  std::optional<WaitStatus> status;  // set once, by whoever reaps first
};

namespace {

using boost::asio::awaitable;
using State = ChildProcess::State;

/// posix_spawn's file actions and attributes, destroyed with the scope.
struct SpawnSetup {
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

/// The host's environment with `extra` added or replacing, in order: an entry replaces every
/// inherited variable of its name in place (the host's environment may hold a name twice), a new
/// name follows the inherited ones where it first stands, and of entries with one name the last
/// gives the value.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  struct Choice {
    std::size_t last = 0;  // the entry that gives the value
    bool placed = false;
  };
  // Each name's choice, found in constant time: a search per entry costs time in the square of
  // their number, and the list comes from the agent or the extension.
  std::unordered_map<std::string_view, Choice, core::KeyedHash> chosen;
  chosen.reserve(extra.size());
  for (std::size_t i = 0; i < extra.size(); ++i) chosen[extra[i].first].last = i;
  const auto line = [&](const Choice& choice) {
    const auto& [name, value] = extra[choice.last];
    return name + "=" + value;
  };
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const auto found = chosen.find(name_of(*entry));
    if (found == chosen.end()) {
      entries.emplace_back(*entry);
      continue;
    }
    found->second.placed = true;
    entries.push_back(line(found->second));
  }
  for (const auto& entry : extra) {
    Choice& choice = chosen.find(entry.first)->second;
    if (choice.placed) continue;
    choice.placed = true;
    entries.push_back(line(choice));
  }
  return entries;
}

/// True when `path` (relative ones taken from the directory `dir`) names a regular file that we may
/// execute; sets `denied` when it exists but may not be executed.
bool is_executable(int dir, const std::string& path, bool& denied) {
  struct stat info {};
  if (::fstatat(dir, path.c_str(), &info, 0) != 0) {
    if (errno == EACCES) denied = true;
    return false;
  }
  if (!S_ISREG(info.st_mode) || ::faccessat(dir, path.c_str(), X_OK, 0) != 0) {
    denied = true;
    return false;
  }
  return true;
}

/// The path to hand to posix_spawn for `options.program`, or the error number of the search.
/// Like execvp: a name with "/" is taken as it is; a bare name is tried in each PATH directory of
/// the child's environment (an empty entry meaning the current directory, which for the child is
/// its `cwd`); EACCES is reported when only non-executable candidates were found.
std::expected<std::string, int> resolve_program(const SpawnOptions& options, const std::vector<std::string>& env) {
  const std::string& program = options.program;
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string search_path = "/bin:/usr/bin";  // execvp's default when PATH is unset
  for (const auto& entry : env) {
    if (name_of(entry) == "PATH") search_path = entry.substr(5);
  }
  bool denied = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search_path.find(':', start);
    std::string dir = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    // A relative directory is relative to the child's working directory, where exec will look.
    const bool relative = candidate.front() != '/';
    const int base = (relative && options.cwd_dir >= 0) ? options.cwd_dir : AT_FDCWD;
    const std::string probe =
        (relative && base == AT_FDCWD && !options.cwd.empty()) ? options.cwd + "/" + candidate : candidate;
    if (is_executable(base, probe, denied)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

/// One standard stream's plumbing: the child's end is dup'd onto `target` by the file actions.
int plumb(SpawnSetup& setup, Stdio mode, int target, UniqueFd& host_end, UniqueFd& child_end) {
  switch (mode) {
    case Stdio::inherit: return 0;
    case Stdio::null:
      return ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    case Stdio::pipe: {
      std::array<int, 2> fds{};
      // Both ends close-on-exec: no other child may inherit them; dup2 in the child clears the flag
      // on the copy it makes.
      if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno;
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      if (target == STDIN_FILENO) {
        host_end = std::move(write_end);
        child_end = std::move(read_end);
      } else {
        host_end = std::move(read_end);
        child_end = std::move(write_end);
      }
      return ::posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
    }
  }
  return 0;
}

/// A pidfd of `pid`, registered with the loop of `executor`.
core::Result<boost::asio::posix::stream_descriptor> watch_exit_of(const boost::asio::any_io_executor& executor,
                                                                  pid_t pid) {
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) return std::unexpected(os_error(errno));
  boost::asio::posix::stream_descriptor watch(executor);
  boost::system::error_code error;
  watch.assign(pidfd, error);
  if (error) {
    ::close(pidfd);
    return std::unexpected(core::Error(error.message()));
  }
  return watch;
}

core::Result<std::optional<WaitStatus>> try_reap(State& state) {
  if (state.status) return state.status;
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(state.pid, &raw, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return std::unexpected(os_error(errno));
  if (reaped == 0) return std::optional<WaitStatus>();
  state.status = WaitStatus{raw};
  return state.status;
}

awaitable<core::Result<WaitStatus>> wait_for_exit(std::shared_ptr<State> state) {
  while (true) {
    auto reaped = try_reap(*state);
    if (!reaped) co_return std::unexpected(std::move(reaped.error()));
    if (*reaped) co_return **reaped;
    // The reactor is edge-triggered: the readiness of an exit that came before a wait is queued is
    // not reported again. Nothing runs between the look above and the start of this wait (one
    // thread runs the loop, and starting a wait does not suspend), so an exit after the look is
    // reported to it, and an exit before the look was reaped by it.
    auto [error] = co_await state->pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return std::unexpected(core::Error(error.message()));
  }
}

}  // namespace

// ---- ChildProcess -------------------------------------------------------------------------------

core::Result<ChildProcess> ChildProcess::spawn(const boost::asio::any_io_executor& executor,
                                               const SpawnOptions& options) {
  // A NUL would silently cut the text that the child sees.
  bool nul = holds_nul(options.program) || holds_nul(options.cwd);
  for (const auto& arg : options.args) nul = nul || holds_nul(arg);
  for (const auto& [name, value] : options.env) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul) return std::unexpected(os_error(EINVAL));

  const std::vector<std::string> env = merged_environment(options.env);
  auto path = resolve_program(options, env);
  if (!path) return std::unexpected(os_error(path.error()));

  SpawnSetup setup;
  // The directory first: the stdio plumbing below may reuse its number when it is 0, 1 or 2.
  if (options.cwd_dir >= 0) {
    if (int error = ::posix_spawn_file_actions_addfchdir_np(&setup.actions, options.cwd_dir); error != 0) {
      return std::unexpected(os_error(error));
    }
  } else if (!options.cwd.empty()) {
    if (int error = ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str()); error != 0) {
      return std::unexpected(os_error(error));
    }
  }
  std::array<UniqueFd, 3> host_ends, child_ends;
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (int error = plumb(setup, modes[target], target, host_ends[target], child_ends[target]); error != 0) {
      return std::unexpected(os_error(error));
    }
  }
  sigset_t all{}, none{};
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int error = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
      error != 0) {
    return std::unexpected(os_error(error));
  }
  for (auto& end : child_ends) end.reset();

  auto pidfd = watch_exit_of(executor, pid);
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::move(pidfd.error()));
  }

  ChildProcess child(std::make_shared<State>(pid, std::move(*pidfd)));
  std::array<std::optional<boost::asio::posix::stream_descriptor>*, 3> slots{&child.stdin_, &child.stdout_,
                                                                             &child.stderr_};
  for (int target = 0; target < 3; ++target) {
    if (host_ends[target].get() >= 0) slots[target]->emplace(executor, host_ends[target].release());
  }
  return child;
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
  if (!state_ || state_->status) return;
  ::pidfd_send_signal(state_->pidfd.native_handle(), SIGKILL, nullptr, 0);
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(state_->pid, &raw, 0);
  } while (reaped < 0 && errno == EINTR);
  // A wait still in progress elsewhere finds the status here instead of reaping.
  if (reaped == state_->pid) state_->status = WaitStatus{raw};
}

pid_t ChildProcess::pid() const { return state_->pid; }

std::optional<boost::asio::posix::stream_descriptor> ChildProcess::take_stdin() { return std::exchange(stdin_, {}); }
std::optional<boost::asio::posix::stream_descriptor> ChildProcess::take_stdout() { return std::exchange(stdout_, {}); }
std::optional<boost::asio::posix::stream_descriptor> ChildProcess::take_stderr() { return std::exchange(stderr_, {}); }

core::Status ChildProcess::kill() {
  if (state_->status) return {};
  if (::pidfd_send_signal(state_->pidfd.native_handle(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

awaitable<core::Result<WaitStatus>> ChildProcess::wait() const { return wait_for_exit(state_); }

std::optional<WaitStatus> ChildProcess::status() const { return state_->status; }

}  // namespace teskel::platform
