// Capture of a terminal that writes 100 MB as fast as it can: throughput and the memory it costs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "client_io/workspace_io.hpp"

namespace {

using namespace teskel;

constexpr std::int64_t volume = 100'000'000;

/// A line of /proc/self/status in KiB (VmHWM: the peak resident set so far; VmRSS: now).
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

/// Runs one terminal to its exit on a fresh loop; yields the retained size.
std::size_t capture_once(const client_io::WorkspaceIo& workspace, std::uint64_t limit) {
  boost::asio::io_context io(1);
  std::size_t retained = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        acp::CreateTerminalRequest request{
            .command = "head", .args = {"-c", std::to_string(volume), "/dev/zero"}, .output_byte_limit = limit};
        auto id = co_await workspace.create_terminal(std::move(request));
        if (!id) throw std::runtime_error(id.error().render());
        auto status = co_await workspace.wait_for_terminal(*id);
        if (!status || status->exit_code != 0u) throw std::runtime_error("the terminal failed");
        auto entry = workspace.terminals().entry(*id);
        retained = (*entry)->output.size();
        co_await workspace.release_terminal(*id);
      },
      boost::asio::detached);
  io.run();
  return retained;
}

void TerminalCapture(benchmark::State& state) {
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  auto workspace = client_io::WorkspaceIo::create(std::filesystem::temp_directory_path().string());
  if (!workspace) {
    state.SkipWithError(workspace.error().render().c_str());
    return;
  }
  const long rss_before = status_kib("VmRSS");
  std::size_t retained = 0;
  for (auto _ : state) retained = capture_once(*workspace, limit);
  state.SetBytesProcessed(state.iterations() * volume);
  state.counters["retained_MiB"] = static_cast<double>(retained) / (1 << 20);
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM")) / 1024;
}

// Run one limit per process (--benchmark_filter) for a peak that belongs to that limit alone.
BENCHMARK(TerminalCapture)->Arg(1 << 20)->Arg(64 << 20)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
