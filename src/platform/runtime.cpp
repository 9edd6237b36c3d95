// Process-wide run time: the event loop's construction and the singletons beside it (the loop gate,
// the blocking pool, the host's stderr).
#include "platform/runtime.hpp"

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/blocking_pool.hpp"
#include "platform/loop_gate.hpp"
#include "platform/output_pump.hpp"

namespace teskel::platform {

namespace {
/// How much of our stderr may wait for a slow reader; beyond it, output is dropped.
constexpr std::size_t host_stderr_limit = 1024 * 1024;

/// Blocks from this size up are mappings of their own, handed back to the system when freed.
constexpr int own_mapping_bytes = 1024 * 1024;

/// Free memory at the top of a heap beyond this is handed back to the system at once.
constexpr int kept_heap_top_bytes = 4 * 1024 * 1024;

/// Makes the memory of a large line go back to the system once the line is done, on whichever
/// thread frees it. Left alone, the allocator raises both bounds after the first large block is
/// freed (to 32 and 64 MiB): the buffers of a line that grows to that size then stay in the heaps,
/// and a thread's own heap keeps its free top for good, since malloc_trim trims only the main one.
/// Blocks this large are rare and cost far more to fill than to map.
void hand_large_blocks_back() {
  ::mallopt(M_MMAP_THRESHOLD, own_mapping_bytes);
  ::mallopt(M_TRIM_THRESHOLD, kept_heap_top_bytes);
}
}  // namespace

LoopGate& loop_gate() {
  static auto* gate = new LoopGate();  // outlives every thread that may post through it
  return *gate;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

OutputPump& host_stderr() {
  static auto* pump = new OutputPump(STDERR_FILENO, host_stderr_limit);  // a thread still writing may outlive main
  return *pump;
}

core::Result<std::unique_ptr<boost::asio::io_context>> build_runtime() {
  hand_large_blocks_back();
  try {
    auto io = std::make_unique<boost::asio::io_context>(1);
    // Asio creates the reactor (its epoll, eventfd and timerfd descriptors) with the first I/O
    // object; a timer is the cheapest such object.
    boost::asio::steady_timer reactor_probe(*io);
    blocking_pool();
    host_stderr();
    return io;
  } catch (const boost::system::system_error& error) {
    return core::fail(std::strerror(error.code().value()));
  } catch (const std::system_error& error) {
    return core::fail(std::strerror(error.code().value()));
  }
}

}  // namespace teskel::platform
