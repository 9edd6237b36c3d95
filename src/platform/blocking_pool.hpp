// Runs blocking work off the event loop: short file I/O on the shared pool, long transfers and
// extraction on threads of their own.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "platform/loop_gate.hpp"

namespace teskel::platform {

/// The process-wide pool for short blocking work (the agent's file reads and writes, cache and
/// marker files). It is never destroyed: work still running at exit must not hold the process up.
boost::asio::thread_pool& blocking_pool();

namespace detail {

/// Hands `result` to the coroutine suspended in `handler`, on the loop thread.
template <class Handler, class R>
void deliver_on_loop(Handler handler, R result) {
  auto value = std::make_shared<R>(std::move(result));
  auto deliver = std::make_shared<Handler>(std::move(handler));
  // When the loop is gone (the process is exiting) the suspended coroutine is left as it is.
  if (!loop_gate().post([deliver, value] { std::move (*deliver)(std::move(*value)); })) {
    new auto(deliver);  // deliberately kept: destroying it here would touch the loop's state
  }
}

}  // namespace detail

/// Runs `work()` on the blocking pool and resumes the awaiting coroutine on the event loop with its
/// result. `work` must own what it touches: it may still run after the awaiting coroutine is gone.
/// Only for work that ends promptly: the pool's few workers also serve the agent's file requests.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [](auto handler, F job) {
        boost::asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job)]() mutable {
          detail::deliver_on_loop(std::move(handler), job());
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

/// Runs `work()` on a new thread of its own and resumes the awaiting coroutine on the event loop
/// with its result. For work that may stall for minutes (network transfers, archive extraction,
/// waiting for another process's lock): it holds up nothing but itself. When no thread can be
/// started, the coroutine resumes with `unstarted(error)` and `work` is not run.
template <class F, class G>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F work, G unstarted) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [](auto handler, F job, G on_failure) {
        // The handler is shared so that it is still here when the thread cannot be started.
        using Handler = decltype(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        try {
          std::thread([slot, job = std::move(job)]() mutable {
            detail::deliver_on_loop(std::move(**slot), job());
          }).detach();
        } catch (const std::system_error& error) {
          detail::deliver_on_loop(std::move(**slot), on_failure(core::Error(error.code().message())));
        }
      },
      boost::asio::use_awaitable, std::move(work), std::move(unstarted));
}

/// run_on_own_thread for work that yields a core::Result: a thread that cannot be started is that
/// result's error.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_own_thread(F work) {
  using R = std::invoke_result_t<F>;
  auto unstarted = [](core::Error error) -> R {
    return std::unexpected(std::move(error).context("starting a worker thread"));
  };
  co_return co_await run_on_own_thread(std::move(work), std::move(unstarted));
}

}  // namespace teskel::platform
