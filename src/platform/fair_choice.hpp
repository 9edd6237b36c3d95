// Choosing which of two sources of work a loop serves next, fairly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <concepts>
#include <random>

namespace teskel::platform {

/// A source whose readiness can be raced: ready() tells that taking from it would not wait, and
/// wait_ready() waits for that without taking anything, so that it can be cancelled safely.
template <class Source>
concept RaceableSource = requires(Source& source) {
  { source.ready() } -> std::convertible_to<bool>;
  { source.wait_ready() } -> std::same_as<boost::asio::awaitable<void>>;
};

/// Picks the source that a loop serves next, one item at a time. When both are ready a coin
/// decides, so that neither can hold back the other however busy it is.
class FairChoice {
 public:
  enum class Pick { first, second };

  FairChoice() : coin_(std::random_device{}()) {}

  /// Waits until `first` or `second` is ready and names the one to serve; the pick is ready.
  template <RaceableSource First, RaceableSource Second>
  boost::asio::awaitable<Pick> next(First& first, Second& second) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (!first.ready() && !second.ready()) co_await (first.wait_ready() || second.wait_ready());
    const bool take_first = first.ready() && (!second.ready() || (coin_() & 1) != 0);
    co_return take_first ? Pick::first : Pick::second;
  }

 private:
  std::mt19937 coin_;
};

}  // namespace teskel::platform
