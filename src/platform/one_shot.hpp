// One value, sent once, awaited by one coroutine on the loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "platform/notify.hpp"

namespace teskel::platform {

namespace detail {
template <class T>
struct OneShotState {
  explicit OneShotState(boost::asio::any_io_executor ex) : ready(std::move(ex)) {}
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Notify ready;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    drop();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  /// Delivers the value; false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_ || !state_->receiver_alive) return false;
    state_->value = std::move(value);
    drop();
    return true;
  }

 private:
  void drop() {
    if (!state_) return;
    state_->sender_alive = false;
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (state_) state_->receiver_alive = false;
  }

  /// Waits until the value arrived or the sender was dropped without sending, without taking the
  /// value (safe to race and cancel).
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    while (!(state->value.has_value() || !state->sender_alive)) co_await state->ready.wait();
  }

  /// The value, or nullopt when the sender was dropped without sending.
  boost::asio::awaitable<std::optional<T>> receive() {
    co_await wait_ready();
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    co_return value;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(std::move(executor));
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace teskel::platform
