// Terminal creation, output snapshots, waits, kills, release and shutdown.
#include "client_io/terminal_manager.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/uuid.hpp"

namespace teskel::client_io {

namespace {

using boost::asio::awaitable;

// Used by each lookup by id, both through entry and directly in release.
core::Error unknown_terminal(const std::string& id) { return core::Error("unknown terminal `" + id + "`"); }

/// Kills the entry's process, if it still holds one, and waits until it has been reaped.
awaitable<core::Status> kill_entry(std::shared_ptr<TerminalEntry> entry) {
  // Without a process, the exit watcher has already recorded the status and dropped the handle, so
  // there is nothing to kill and this counts as success.
  if (!entry->child) co_return core::Status{};
  if (auto killed = entry->child->kill(); !killed) co_return killed;
  // The wait keeps the process's state alive even if the exit watcher drops the handle meanwhile.
  auto reaped = co_await entry->child->wait();
  // A failed wait passes its OS error up unchanged; a successful one means the process has been
  // reaped.
  if (!reaped) co_return std::unexpected(std::move(reaped.error()));
  co_return core::Status{};
}

}  // namespace

// Example: no request gives 1 MiB, 100 gives 100, and 100 MiB is capped at 64 MiB.
std::size_t effective_output_byte_limit(std::optional<std::uint64_t> requested) {
  if (!requested) return default_output_byte_limit;
  // The minimum is taken in 64 bits before narrowing, so a huge request cannot wrap on a smaller
  // size_t.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*requested, max_output_byte_limit));
}

// Each manager starts with its own empty table; copies of the manager share it through the
// pointer.
TerminalManager::TerminalManager() : table_(std::make_shared<Table>()) {}

std::string starting_terminal_message(const std::string& command) {
  return "starting terminal command `" + command + "`";
}

awaitable<core::Result<std::string>> TerminalManager::create(platform::UniqueFd cwd,
                                                             acp::CreateTerminalRequest request) const {
  // The coroutine keeps its own share of the table rather than reaching it through this after
  // suspending.
  auto table = table_;
  const auto executor = co_await boost::asio::this_coro::executor;
  platform::SpawnOptions options{.program = request.command,
                                 .args = std::move(request.args),
                                 .env = std::move(request.env),
                                 .cwd_dir = cwd.get(),
                                 .stdin_mode = platform::Stdio::null,
                                 .stdout_mode = platform::Stdio::pipe,
                                 .stderr_mode = platform::Stdio::pipe};
  auto child = platform::ChildProcess::spawn(executor, options);
  cwd.reset();  // the child has entered it; a running terminal holds no descriptor of it
  // The OS error keeps its text, with the starting message added as context.
  if (!child) co_return std::unexpected(std::move(child.error()).context(starting_terminal_message(request.command)));
  auto out = child->take_stdout();
  if (!out) co_return core::fail("terminal stdout was not piped");
  auto err = child->take_stderr();
  if (!err) co_return core::fail("terminal stderr was not piped");

  // insert_or_assign would replace an entry with the same id rather than fail.
  std::string id = platform::random_uuid_v4();
  auto entry = std::make_shared<TerminalEntry>(executor, std::move(*child),
                                               effective_output_byte_limit(request.output_byte_limit));
  table->insert_or_assign(id, entry);
  // Detached: an abandoned connection leaves its terminals running until their processes end.
  boost::asio::co_spawn(executor, capture_output(std::move(*out), entry), boost::asio::detached);
  // Each task holds its own shared pointer, so the entry lives on after release or shutdown takes
  // it out of the table.
  boost::asio::co_spawn(executor, capture_output(std::move(*err), entry), boost::asio::detached);
  boost::asio::co_spawn(executor, watch_exit(entry), boost::asio::detached);
  co_return id;
}

core::Result<std::shared_ptr<TerminalEntry>> TerminalManager::entry(const std::string& id) const {
  auto found = table_->find(id);
  if (found == table_->end()) return std::unexpected(unknown_terminal(id));
  return found->second;
}

awaitable<core::Result<TerminalExitStatus>> TerminalManager::wait(std::string id) const {
  auto found = entry(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::shared_ptr<TerminalEntry> terminal = std::move(*found);
  while (!terminal->exit_status) co_await terminal->exited.wait();
  co_return *terminal->exit_status;
}

awaitable<core::Status> TerminalManager::kill(std::string id) const {
  auto found = entry(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An entry whose status is already recorded yields success without any signal.
  auto killed = co_await kill_entry(std::move(*found));
  co_return core::in_context(std::move(killed), "killing terminal " + id);
}

awaitable<core::Status> TerminalManager::release(std::string id) const {
  auto table = table_;
  auto found = table->find(id);
  if (found == table->end()) co_return std::unexpected(unknown_terminal(id));
  // The entry is moved out before the erase, so the kill below still reaches the process; waits in
  // progress hold their own pointer.
  std::shared_ptr<TerminalEntry> terminal = std::move(found->second);
  table->erase(found);
  [[maybe_unused]] auto ignored = co_await kill_entry(std::move(terminal));
  co_return core::Status{};
}

awaitable<void> TerminalManager::shutdown() const {
  // Swapping takes every entry out at once, so the loop walks a local map that requests cannot
  // change while each kill is awaited.
  Table taken;
  taken.swap(*table_);
  for (auto& [id, terminal] : taken) {
    // Kills run one after another, each waiting for its process to be reaped, and their failures
    // are dropped.
    [[maybe_unused]] auto ignored = co_await kill_entry(terminal);
  }
}

}  // namespace teskel::client_io
