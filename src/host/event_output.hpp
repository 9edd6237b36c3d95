// The event stream to the extension: the process-wide sink, emit, and the stdout writer thread.
#pragma once

#include <chrono>
#include <memory>

#include "core/error.hpp"
#include "host/events.hpp"
#include "platform/output_pump.hpp"

namespace teskel::host {

/// The queue between every emitter and the one writer thread of stdout. Unbounded: pushing never
/// waits. It holds finished lines: events are serialised by the emitter, so that their JSON trees are
/// built and freed on one thread and the backlog costs only its bytes.
class EventQueue {
 public:
  /// Starts the writer thread on `fd`. Throws std::system_error when it cannot be started.
  explicit EventQueue(int fd);

  /// Queues one event; false once the writer has ended (the event is dropped).
  bool push(const Event& event);

  /// Queues the "session_update" event of `update` the same way, without building the event.
  bool push_session_update(const json::Json& update);

  /// Ends the writer: what is queued may still go out until `deadline`, the rest is dropped, so an
  /// extension that stopped reading cannot hold the process up. True when the writer has ended and
  /// stdout is free for a direct write.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  /// Queues the line that `write_line` appends to an empty buffer.
  template <class WriteLine>
  bool push_line(WriteLine write_line);

  platform::OutputPump pump_;
};

/// Sets the process-wide sink once, before any emitter runs.
core::Status install_event_sink(std::shared_ptr<EventQueue> queue);

/// Queues one event for stdout. Fails with "event channel is not initialized" or
/// "extension output closed".
core::Status emit(const Event& event);

/// Emits {"type":"session_update","update":<update>}: the relay's path, which builds no event.
core::Status emit_session_update(const json::Json& update);

/// Emits {"type":"error","message":<the error rendered in full>}.
core::Status emit_error(const core::Error& error);

/// Emits {"type":"error","message":<message>}.
core::Status emit_error_message(std::string message);

/// Serialises one event as its output line: compact JSON and "\n".
std::string event_line(const Event& event);

/// The same, appended to `out`.
void append_event_line(std::string& out, const Event& event);

/// Writes one event as one line directly to `fd` (the last line at stop bypasses the queue).
core::Status write_event(int fd, const Event& event);

}  // namespace teskel::host
