// Event output: one compact JSON line per event on stdout, written by one thread.
#include "host/event_output.hpp"

#include <atomic>

#include "json/compact_writer.hpp"

namespace teskel::host {

namespace {
std::atomic<std::shared_ptr<EventQueue>*> events_sink{nullptr};

/// A line buffer that grew past this for one large event is not kept for the small ones after it.
constexpr std::size_t max_kept_line_capacity = 256 * 1024;
}  // namespace

EventQueue::EventQueue(int fd) : pump_(fd, platform::OutputPump::unbounded) {}

template <class WriteLine>
bool EventQueue::push_line(WriteLine write_line) {
  // One line buffer per emitting thread: once grown, a line costs no allocation.
  thread_local std::string line;
  line.clear();
  write_line(line);
  const bool queued = pump_.push(line) == platform::OutputPump::Push::queued;
  // Swapped out, not assigned: assigning an empty string keeps the buffer it replaces.
  if (line.capacity() > max_kept_line_capacity) std::string().swap(line);
  return queued;
}

bool EventQueue::push(const Event& event) {
  return push_line([&event](std::string& line) { append_event_line(line, event); });
}

bool EventQueue::push_session_update(const json::Json& update) {
  return push_line([&update](std::string& line) { append_session_update_line(line, update); });
}

bool EventQueue::stop(std::chrono::steady_clock::time_point deadline) { return pump_.stop(deadline); }

core::Status install_event_sink(std::shared_ptr<EventQueue> queue) {
  auto* holder = new std::shared_ptr<EventQueue>(std::move(queue));
  std::shared_ptr<EventQueue>* expected = nullptr;
  if (!events_sink.compare_exchange_strong(expected, holder)) {
    delete holder;
    return core::fail("event channel was already initialized");
  }
  return {};
}

namespace {

/// Hands the event to the sink through `push`, a member of EventQueue.
template <class Push>
core::Status emit_through(Push push) {
  auto* sink = events_sink.load();
  if (sink == nullptr) return core::fail("event channel is not initialized");
  if (!push(**sink)) return core::fail("extension output closed");
  return {};
}

}  // namespace

core::Status emit(const Event& event) {
  return emit_through([&event](EventQueue& queue) { return queue.push(event); });
}

core::Status emit_session_update(const json::Json& update) {
  return emit_through([&update](EventQueue& queue) { return queue.push_session_update(update); });
}

core::Status emit_error(const core::Error& error) { return emit(error_event(error.render())); }

core::Status emit_error_message(std::string message) { return emit(error_event(std::move(message))); }

void append_event_line(std::string& out, const Event& event) {
  // Invalid UTF-8 can only come from outside text we pass through; it is replaced, never fatal.
  append_compact_json(out, event);
  out += '\n';
}

std::string event_line(const Event& event) {
  std::string line;
  append_event_line(line, event);
  return line;
}

core::Status write_event(int fd, const Event& event) { return platform::write_through(fd, event_line(event)); }

}  // namespace teskel::host
