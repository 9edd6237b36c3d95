// Wake-all notification for coroutines on one io_context thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <list>

namespace teskel::platform {

/// A waiter registers when wait() starts and is woken by the next notify_all(). Everything runs on
/// one thread, so "check the state, then co_await wait()" cannot miss a notification in between.
/// wait() honours the awaiting coroutine's cancellation: a cancelled wait throws operation_aborted.
/// A Notify must outlive its waiters: share it (shared_ptr) with every coroutine that waits on it.
class Notify {
 public:
  explicit Notify(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_all() {
    for (auto& waiter : waiters_) {
      waiter.woken = true;
      waiter.timer.cancel();
    }
  }

  boost::asio::awaitable<void> wait() {
    auto it = waiters_.emplace(waiters_.end(), executor_);
    co_await it->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const bool woken = it->woken;
    waiters_.erase(it);
    if (!woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  [[nodiscard]] const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool woken = false;
  };
  boost::asio::any_io_executor executor_;
  std::list<Waiter> waiters_;
};

}  // namespace teskel::platform
