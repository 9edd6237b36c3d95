// Turns at installing one agent version: one installer at a time, within this process and across
// every process that shares the storage directory.
#include "registry/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <map>

#include "core/utf8.hpp"
#include "platform/notify.hpp"
#include "platform/os_error.hpp"

namespace teskel::registry {

namespace fs = std::filesystem;

std::filesystem::path install_lock_path(const fs::path& storage_dir, const AgentManifest& agent) {
  return storage_dir / "install-locks" / agent.id / (agent.version + ".lock");
}

core::Result<InstallLock> InstallLock::acquire(const fs::path& lock_file) {
  auto failed = [&](int errnum) {
    return std::unexpected(
        platform::os_error(errnum).context("locking agent installation " + core::utf8_lossy(lock_file.native())));
  };
  std::error_code error;
  fs::create_directories(lock_file.parent_path(), error);
  if (error) return failed(error.value());
  platform::UniqueFd fd{::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666)};
  if (!fd) return failed(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failed(errno);
  }
  return InstallLock(std::move(fd));
}

struct InstallTurn::State {
  explicit State(boost::asio::any_io_executor executor) : released(std::move(executor)) {}
  bool taken = false;
  std::size_t holders_and_waiters = 0;
  platform::Notify released;
};

namespace {

// Keyed by the lock file's absolute path; touched only on the loop thread.
std::map<std::string, std::shared_ptr<InstallTurn::State>>& turns() {
  static std::map<std::string, std::shared_ptr<InstallTurn::State>> table;
  return table;
}

}  // namespace

InstallTurn::InstallTurn(std::string key, std::shared_ptr<State> state)
    : key_(std::move(key)), state_(std::move(state)) {}

InstallTurn::~InstallTurn() {
  if (!state_) return;  // moved from
  state_->taken = false;
  state_->released.notify_all();
  if (--state_->holders_and_waiters == 0) turns().erase(key_);
}

boost::asio::awaitable<InstallTurn> wait_for_install_turn(const fs::path& lock_file) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::error_code error;
  fs::path absolute = fs::absolute(lock_file, error);
  // Another spelling of the same file only misses this queue; the file lock still keeps it apart.
  std::string key = (error ? lock_file : absolute).lexically_normal().native();
  auto& slot = turns()[key];
  if (!slot) slot = std::make_shared<InstallTurn::State>(executor);
  std::shared_ptr<InstallTurn::State> state = slot;
  ++state->holders_and_waiters;
  while (state->taken) co_await state->released.wait();
  state->taken = true;
  co_return InstallTurn(std::move(key), std::move(state));
}

}  // namespace teskel::registry
