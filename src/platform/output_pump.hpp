// An output stream fed from any thread and written by a thread of its own, so no caller waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace teskel::platform {

/// Bytes queued by any thread and written to one descriptor, in order, by a dedicated thread.
/// A reader at the other end that falls behind, or stops reading, only lets the queue grow (up to
/// its limit); no push ever waits for it. A pusher that would rather wait than lose bytes asks to
/// hear when there is room, and watches taken() to tell a slow reader from a gone one. Storage
/// is handed back as the queue drains.
class OutputPump {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  enum class Push {
    queued,   ///< the bytes will be written
    dropped,  ///< they did not fit under the limit; nothing of them is written
    closed,   ///< a write has failed or the pump was stopped; nothing more is written
  };

  /// Starts the writer thread on `fd` (not owned). At most `limit` bytes are held at a time.
  /// Throws std::system_error when the thread cannot be started.
  OutputPump(int fd, std::size_t limit);

  /// Stops without waiting (see stop()).
  ~OutputPump();

  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  /// Queues `bytes` whole, or drops them whole when they would pass the limit.
  Push push(std::string_view bytes);

  /// Queues `notice` even past the limit: a short line that says what was dropped is not to be
  /// dropped itself.
  Push push_notice(std::string_view notice);

  /// Calls `ready` once `bytes` (no more than the limit) fit under the limit, or once the pump
  /// takes nothing more: at once when that is so now, else later on the writer's thread, so it must
  /// only pass the news on. Another push may take the room first.
  void when_room(std::size_t bytes, std::function<void()> ready);

  /// How many bytes have gone out so far. A pump with a limit writes in small steps, so this
  /// moves on while a slow reader takes a long write.
  [[nodiscard]] std::uint64_t written() const;

  /// A count that moves on as the reader at the other end takes bytes, for telling a slow reader
  /// from one that takes nothing: what was written less what the descriptor still holds for the
  /// reader. A pipe tells that to the byte, so the count moves with every byte read (while a write
  /// to a full pipe waits for a whole page to be read); a socket tells it in its own measure, as
  /// each earlier write is taken whole; anything else tells nothing, and this is written(). Only
  /// its changes tell of the reader: bytes that others put in the same pipe count against it.
  [[nodiscard]] std::uint64_t taken() const;

  /// Stops taking bytes, queues `last` (past the limit: a final message is not dropped), and gives
  /// the writer until `deadline` to write everything. True when the writer has ended and nothing is
  /// in flight on the descriptor; false when it is still blocked on a reader that does not read, in
  /// which case it is left behind (the process exits around it).
  bool stop(std::chrono::steady_clock::time_point deadline, std::string_view last = {});

 private:
  friend class OutputBurst;
  struct State;
  Push enqueue(std::string_view bytes, bool within_limit);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// While one lives on a thread, the pushes made on that thread wake their writers once, when it
/// ends, instead of one wake-up (and one write) per push: the messages of one read from a peer are
/// then written out together. Nothing waits for more input; the burst goes out as soon as it is queued.
/// Bursts nest: only the outermost wakes.
class OutputBurst {
 public:
  OutputBurst();
  ~OutputBurst();

  OutputBurst(const OutputBurst&) = delete;
  OutputBurst& operator=(const OutputBurst&) = delete;

 private:
  friend class OutputPump;
  std::vector<std::shared_ptr<OutputPump::State>> to_wake_;
};

/// Writes all of `bytes` to `fd`. Waits for room when the descriptor was handed over non-blocking;
/// fails with the system's description, or "failed to write whole buffer" when a write takes nothing.
core::Status write_through(int fd, std::string_view bytes);

/// The host's own stderr. A pump with a bound, created once (at start-up) and never destroyed:
/// what is written while nobody reads it is dropped beyond the bound rather than held up or hoarded.
OutputPump& host_stderr();

}  // namespace teskel::platform
