// The output pump: a queue of byte chunks and the thread that writes them out.
#include "platform/output_pump.hpp"

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace teskel::platform {

namespace {

/// Small pushes are gathered into chunks of up to this size: one write then fills an empty pipe,
/// and a drained chunk is freed at once instead of the whole backlog at the end.
constexpr std::size_t chunk_size = 64 * 1024;

/// At most this many chunks go to the kernel in one call, so that a backlog being written is freed
/// a megabyte at a time rather than once it is all out.
constexpr std::size_t max_batch_chunks = 16;

/// Written chunks kept for reuse: a steady stream then fills the same few buffers instead of taking
/// fresh pages from the allocator (page faults) and freeing on another thread (arena lock) per chunk.
constexpr std::size_t max_spare_chunks = 4;

/// A backlog that reached this size is worth handing back to the system once it is gone.
constexpr std::size_t trim_after = 1024 * 1024;

/// A pump with a limit hands a pipe at most this much per write. A pipe takes such a write whole
/// into one page, so what it holds unread is never part of a write still under way.
constexpr std::size_t pipe_progress_step = 4096;

/// ... and anything else (a socket) at most this much: what a socket says it holds for its reader
/// goes down only as the reader takes whole earlier writes (and a write that waits for room returns
/// only once much of it is free), so a reader that takes a few hundred bytes a second is seen to
/// take them.
constexpr std::size_t progress_step = 512;

/// The outermost burst alive on this thread, if any.
thread_local OutputBurst* current_burst = nullptr;

/// Whether `fd` is a pipe, which tells how many bytes it holds unread (FIONREAD, from either end);
/// a socket or a terminal tells instead how much of our output it still holds (TIOCOUTQ, which is
/// SIOCOUTQ for sockets).
bool is_pipe(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

}  // namespace

struct OutputPump::State {
  State(int descriptor, std::size_t max_held) : fd(descriptor), limit(max_held), pipe(is_pipe(descriptor)) {}

  const int fd;
  const std::size_t limit;
  const bool pipe;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::vector<std::string> spare;  // written chunks, emptied, their room kept
  std::size_t held = 0;            // queued bytes and those being written
  std::size_t peak_held = 0;       // the largest backlog since memory was last handed back
  bool stopping = false;           // no more pushes; the writer ends once the queue is empty
  bool ended = false;              // the writer has returned from its last write
  bool writing = false;            // some thread has taken chunks and is writing them
  bool writes_may_block = false;   // the descriptor cannot be written without waiting
  // Bytes the descriptor has taken, read without the lock by those who judge the reader's pace.
  std::atomic<std::uint64_t> written_out{0};

  struct RoomWaiter {
    std::size_t bytes;
    std::function<void()> ready;
  };
  std::vector<RoomWaiter> room_waiters;

  /// Whether `bytes` more may be queued (a notice may have taken the queue past the limit).
  [[nodiscard]] bool fits(std::size_t bytes) const { return held <= limit && bytes <= limit - held; }

  /// Moves out the waiters whose bytes now fit, or all of them once nothing more is taken; the
  /// caller calls them outside the lock.
  std::vector<std::function<void()>> take_ready_waiters();

  /// Queues `bytes`, within the limit or, for a notice, past it; `first` tells whether the queue
  /// was empty, and so whether the writer may need waking.
  Push queue(std::string_view bytes, bool within_limit, bool& first);

  void write_until_done();

  /// Writes what is queued on the calling thread when that cannot wait for the reader at the other
  /// end, and hands the rest to the writer: a stream of small bursts then costs one write each and
  /// no wake-up of the writer.
  void write_now_or_wake();

  /// Moves up to `max_batch_chunks` queued chunks to `batch` and marks them as being written.
  std::size_t take_batch(std::vector<std::string>& batch, std::vector<iovec>& pieces);

  /// Keeps written chunks as spares, emptied; the caller frees the rest outside the lock.
  void keep_spares(std::vector<std::string>& batch);

  /// An empty chunk with room for a whole chunk (or for `size`, when larger): a spare if one is kept.
  std::string take_spare(std::size_t size) {
    std::string chunk;
    if (size <= chunk_size && !spare.empty()) {
      chunk = std::move(spare.back());
      spare.pop_back();
    } else {
      chunk.reserve(std::max(chunk_size, size));
    }
    return chunk;
  }
};

std::size_t OutputPump::State::take_batch(std::vector<std::string>& batch, std::vector<iovec>& pieces) {
  const std::size_t taken = std::min(chunks.size(), max_batch_chunks);
  std::move(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(taken), std::back_inserter(batch));
  chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(taken));
  std::size_t size = 0;
  for (std::string& chunk : batch) {
    pieces.push_back({chunk.data(), chunk.size()});
    size += chunk.size();
  }
  writing = true;
  return size;
}

void OutputPump::State::keep_spares(std::vector<std::string>& batch) {
  for (std::string& chunk : batch) {
    if (spare.size() == max_spare_chunks) break;
    if (chunk.capacity() == chunk_size) {
      chunk.clear();
      spare.push_back(std::move(chunk));
    }
  }
}

std::vector<std::function<void()>> OutputPump::State::take_ready_waiters() {
  std::vector<std::function<void()>> ready;
  const bool closed = stopping || ended;
  std::erase_if(room_waiters, [&](RoomWaiter& waiter) {
    if (!closed && !fits(waiter.bytes)) return false;
    ready.push_back(std::move(waiter.ready));
    return true;
  });
  return ready;
}

namespace {
void call_all(const std::vector<std::function<void()>>& callbacks) {
  for (const auto& callback : callbacks) callback();
}
}  // namespace

void OutputPump::State::write_until_done() {
  std::vector<std::string> batch;
  std::vector<iovec> pieces;
  WriteProgress progress;
  if (limit != unbounded) progress.step = pipe ? pipe_progress_step : progress_step;
  progress.on_written = [this](std::size_t bytes) { written_out.fetch_add(bytes, std::memory_order_relaxed); };
  std::unique_lock lock(mutex);
  while (true) {
    changed.wait(lock, [&] { return !writing && (!chunks.empty() || stopping); });
    if (chunks.empty()) break;
    // Everything queued goes out in one call, up to a bound that keeps a backlog freed as it drains.
    const std::size_t size = take_batch(batch, pieces);
    lock.unlock();
    const bool all_written = write_all_gathered(fd, pieces, progress).has_value();
    pieces.clear();
    lock.lock();
    writing = false;
    held -= size;
    keep_spares(batch);
    const auto room_ready = take_ready_waiters();
    lock.unlock();
    batch.clear();  // the rest freed now, outside the lock, not when the next chunks arrive
    call_all(room_ready);
    lock.lock();
    if (!all_written) {
      // Nothing can be written any more: what is queued is dropped and later pushes are refused.
      chunks = {};
      held = 0;
      break;
    }
    if (chunks.empty() && peak_held >= trim_after) {
      peak_held = held;
      spare = {};
      lock.unlock();
      // The allocator keeps freed pages for reuse; a drained backlog is not coming back soon.
      ::malloc_trim(0);
      lock.lock();
    }
  }
  ended = true;
  changed.notify_all();
  const auto room_ready = take_ready_waiters();  // all of them: nothing more is taken
  lock.unlock();
  call_all(room_ready);
}

void OutputPump::State::write_now_or_wake() {
  thread_local std::vector<std::string> batch;
  thread_local std::vector<iovec> pieces;
  std::unique_lock lock(mutex);
  // Whoever is writing comes back for what was queued meanwhile.
  if (writing || chunks.empty()) return;
  if (writes_may_block || stopping) {
    lock.unlock();
    changed.notify_all();
    return;
  }
  take_batch(batch, pieces);
  lock.unlock();
  const WrittenWithoutWaiting written = write_gathered_without_waiting(fd, pieces);
  pieces.clear();
  lock.lock();
  writing = false;
  held -= written.bytes;
  written_out.fetch_add(written.bytes, std::memory_order_relaxed);
  if (written.error == EOPNOTSUPP || written.error == EINVAL) writes_may_block = true;
  // What did not go out goes back in front of what was pushed meanwhile, for the writer; a failed
  // write is the writer's to meet and report.
  std::size_t left = written.bytes;
  auto unwritten = batch.begin();
  for (; unwritten != batch.end() && left >= unwritten->size(); ++unwritten) left -= unwritten->size();
  if (unwritten != batch.end()) {
    unwritten->erase(0, left);
    chunks.insert(chunks.begin(), std::make_move_iterator(unwritten), std::make_move_iterator(batch.end()));
    batch.erase(unwritten, batch.end());
  }
  keep_spares(batch);
  const bool wake = !chunks.empty() || stopping;
  const auto room_ready = take_ready_waiters();
  lock.unlock();
  batch.clear();
  if (wake) changed.notify_all();
  call_all(room_ready);
}

OutputPump::OutputPump(int fd, std::size_t limit) : state_(std::make_shared<State>(fd, limit)) {
  thread_ = std::thread([state = state_] { state->write_until_done(); });
}

OutputPump::~OutputPump() { stop(std::chrono::steady_clock::now()); }

OutputPump::Push OutputPump::State::queue(std::string_view bytes, bool within_limit, bool& first) {
  std::scoped_lock lock(mutex);
  if (stopping || ended) return Push::closed;
  if (within_limit && !fits(bytes.size())) return Push::dropped;
  first = chunks.empty();
  if (first || chunks.back().size() + bytes.size() > chunk_size) {
    // Room for the chunk's whole size at once: small pushes then append without moving it.
    std::string& chunk = chunks.emplace_back(take_spare(bytes.size()));
    chunk.append(bytes);
  } else {
    chunks.back().append(bytes);
  }
  held += bytes.size();
  peak_held = std::max(peak_held, held);
  return Push::queued;
}

OutputPump::Push OutputPump::push(std::string_view bytes) { return enqueue(bytes, true); }

OutputPump::Push OutputPump::push_notice(std::string_view notice) { return enqueue(notice, false); }

OutputPump::Push OutputPump::enqueue(std::string_view bytes, bool within_limit) {
  if (bytes.empty()) return Push::queued;
  bool first = false;
  const Push pushed = state_->queue(bytes, within_limit, first);
  // A writer busy with an earlier chunk comes back for this one by itself.
  if (pushed != Push::queued || !first) return pushed;
  if (current_burst == nullptr) {
    state_->changed.notify_all();
  } else if (std::ranges::find(current_burst->to_wake_, state_) == current_burst->to_wake_.end()) {
    current_burst->to_wake_.push_back(state_);
  }
  return Push::queued;
}

void OutputPump::when_room(std::size_t bytes, std::function<void()> ready) {
  State& state = *state_;
  {
    std::scoped_lock lock(state.mutex);
    if (!state.stopping && !state.ended && !state.fits(std::min(bytes, state.limit))) {
      state.room_waiters.push_back({std::min(bytes, state.limit), std::move(ready)});
      return;
    }
  }
  ready();
}

std::uint64_t OutputPump::written() const { return state_->written_out.load(std::memory_order_relaxed); }

std::uint64_t OutputPump::taken() const {
  const std::uint64_t out = written();
  int held_for_reader = 0;
  if (::ioctl(state_->fd, state_->pipe ? FIONREAD : TIOCOUTQ, &held_for_reader) != 0) return out;
  // May wrap: only changes count.
  return out - static_cast<std::uint64_t>(held_for_reader);
}

OutputBurst::OutputBurst() {
  if (current_burst == nullptr) current_burst = this;
}

OutputBurst::~OutputBurst() {
  if (current_burst != this) return;  // an inner burst: the outermost one wakes
  current_burst = nullptr;
  for (const auto& state : to_wake_) state->write_now_or_wake();
}

bool OutputPump::stop(std::chrono::steady_clock::time_point deadline, std::string_view last) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  if (!thread_.joinable()) return state.ended;  // stopped before
  if (!last.empty() && !state.ended) {
    state.chunks.emplace_back(last);
    state.held += last.size();
  }
  state.stopping = true;
  state.changed.notify_all();
  if (!state.changed.wait_until(lock, deadline, [&] { return state.ended; })) {
    lock.unlock();
    thread_.detach();  // still blocked in a write; it keeps its own share of the state
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

core::Status write_through(int fd, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  if (auto written = write_all_gathered(fd, {&piece, 1}); !written) return core::fail(std::strerror(written.error()));
  return {};
}

}  // namespace teskel::platform
