// One holder at a time, the others served in the order they asked, for coroutines on one io_context thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <list>
#include <memory>
#include <utility>

namespace teskel::platform {

/// Lets one holder at a time go on; the others wait and get the turn in the order they asked.
/// Copies share one queue. The turn is held by a Turn value, for as long as it lives: it may be
/// handed on to whatever finishes the work, long after the coroutine that took it has ended.
class TurnQueue {
  struct State;

 public:
  /// The turn, until destroyed; then the longest waiter gets it.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        pass_on();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { pass_on(); }

   private:
    friend class TurnQueue;
    explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void pass_on() {
      if (!state_) return;
      const auto state = std::exchange(state_, nullptr);
      for (Waiter& waiter : state->waiters) {
        // One that was given the turn and has not woken yet holds it already.
        if (waiter.given) continue;
        waiter.given = true;
        waiter.timer.cancel();
        return;
      }
      state->held = false;
    }

    std::shared_ptr<State> state_;
  };

  TurnQueue() : state_(std::make_shared<State>()) {}

  /// Waits for the turn. Honours the awaiting coroutine's cancellation: a wait cancelled before
  /// the turn came throws operation_aborted; one cancelled after takes the turn, to give it up
  /// at its next wait.
  [[nodiscard]] boost::asio::awaitable<Turn> take() const {
    const auto state = state_;
    if (!state->held) {
      state->held = true;
      co_return Turn(state);
    }
    auto waiter = state->waiters.emplace(state->waiters.end(), co_await boost::asio::this_coro::executor);
    co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const bool given = waiter->given;
    state->waiters.erase(waiter);
    if (!given) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return Turn(state);
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : timer(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool given = false;
  };

  struct State {
    bool held = false;
    std::list<Waiter> waiters;  // oldest first
  };

  std::shared_ptr<State> state_;
};

}  // namespace teskel::platform
