// Turns at installing one agent version: the file lock across processes, the queue within one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "loop_runner.hpp"
#include "registry/install_lock.hpp"

namespace teskel::registry {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

fs::path fresh_dir() {
  std::string pattern = (fs::temp_directory_path() / "install-lock-test-XXXXXX").native();
  return ::mkdtemp(pattern.data());
}

TEST(InstallLockPath, LivesApartFromTheVersionDirectories) {
  AgentManifest agent;
  agent.id = "a";
  agent.version = "1.0";
  EXPECT_EQ(install_lock_path("/s", agent), fs::path("/s/install-locks/a/1.0.lock"));
}

TEST(InstallLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
  const fs::path dir = fresh_dir();
  const fs::path file = dir / "locks" / "v.lock";
  auto first = std::make_optional(InstallLock::acquire(file));
  ASSERT_TRUE(*first) << first->error().render();

  // Each acquire opens the file anew, so a second one conflicts as another process's would.
  std::atomic<bool> second_held = false;
  std::thread second([&] {
    auto lock = InstallLock::acquire(file);
    ASSERT_TRUE(lock) << lock.error().render();
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held);  // a slow machine can only make this pass, never fail
  first.reset();
  second.join();
  EXPECT_TRUE(second_held);
  fs::remove_all(dir);
}

TEST(InstallLock, FailsWithThePathWhenTheFileCannotBeMade) {
  const fs::path dir = fresh_dir();
  { std::ofstream(dir / "file") << ""; }
  auto lock = InstallLock::acquire(dir / "file" / "v.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().render(),
            "locking agent installation " + (dir / "file" / "v.lock").native() + ": Not a directory (os error 20)");
  fs::remove_all(dir);
}

TEST(InstallTurn, TasksOfOneProcessTakeTurnsPerLockFile) {
  boost::asio::io_context io;
  std::vector<std::string> trace;
  testing::run_on_loop(io, [&](boost::asio::any_io_executor executor) -> awaitable<void> {
    auto task = [&](std::string name, fs::path file) -> awaitable<void> {
      const InstallTurn turn = co_await wait_for_install_turn(file);
      trace.push_back(name + " in");
      co_await testing::sleep_ms(20);
      trace.push_back(name + " out");
    };
    int done = 0;
    auto run = [&](std::string name, fs::path file) {
      boost::asio::co_spawn(executor, task(std::move(name), std::move(file)), [&](std::exception_ptr) { ++done; });
    };
    run("a", "/s/install-locks/x/1.lock");
    run("b", "/s/install-locks/x/./1.lock");  // the same file, spelled otherwise
    run("c", "/s/install-locks/x/2.lock");    // another version does not wait
    while (done < 3) co_await testing::sleep_ms(5);
  });
  // "a" and "b" never overlap; "c" runs beside them.
  const auto at = [&](const std::string& entry) {
    return std::find(trace.begin(), trace.end(), entry) - trace.begin();
  };
  EXPECT_LT(at("a out"), at("b in"));
  EXPECT_LT(at("c in"), at("a out"));
}

}  // namespace
}  // namespace teskel::registry
