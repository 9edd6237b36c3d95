/*
 * These tests cover the platform's coroutine primitives: channels, one-shots, task groups and turn
 * queues. Each test that needs suspension runs its body as a coroutine on an io_context through
 * testing::run_on_loop. Progress between coroutines is forced by awaiting a post, which gives up
 * the loop for one turn, so each expectation checks state after a known number of turns rather
 * than after a timer.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "loop_runner.hpp"
#include "platform/channel.hpp"
#include "platform/one_shot.hpp"
#include "platform/task_group.hpp"
#include "platform/turn_queue.hpp"

namespace teskel::platform {
namespace {

using boost::asio::awaitable;

TEST(Channel, DeliversInOrderThenClosesWhenTheLastSenderGoes) {
  boost::asio::io_context io;
  testing::run_on_loop(io, [](boost::asio::any_io_executor ex) -> awaitable<void> {
    // Two senders feed one receiver; the channel closes only when both are gone.
    auto [tx, rx] = make_channel<int>(ex);
    Sender<int> second = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(second.send(2));
    // Dropping `tx` alone does not close the channel, because `second` still holds it open.
    tx.reset();
    EXPECT_EQ(co_await rx.receive(), 1);
    // try_receive runs only if ready() is true and must then return a value. Here it takes the
    // queued 2, which is why the final receive gets nothing.
    EXPECT_FALSE(rx.ready() && !rx.try_receive().has_value());
    second.reset();
    // With every sender gone, ready() turns true even though no value is queued; closure itself is
    // observable.
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  boost::asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor());
  { auto gone = std::move(rx); }
  // No loop runs in this test: send reports the missing receiver synchronously.
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, ADroppedSenderWakesTheReceiverWithNothing) {
  boost::asio::io_context io;
  testing::run_on_loop(io, [](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = make_one_shot<int>(ex);
    // The send happens on a later loop turn, so receive() has to suspend and then be woken with
    // the value.
    boost::asio::post(ex, [sender = std::make_shared<OneShotSender<int>>(std::move(tx))] { sender->send(7); });
    EXPECT_EQ(co_await rx.receive(), 7);
    auto [tx2, rx2] = make_one_shot<int>(ex);
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(co_await rx2.receive(), std::nullopt);
  });
}

TEST(TaskGroup, DestroyingTheGroupCancelsItsWaitingTasks) {
  boost::asio::io_context io;
  // Held outside the loop coroutine so the count survives it; each task's Guard increments it when
  // its frame unwinds.
  auto unwound = std::make_shared<int>(0);
  testing::run_on_loop(io, [unwound](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(ex);  // never sent on: receive() waits until cancelled
    // Shared so both tasks wait on the same receiver.
    auto waiting = std::make_shared<Receiver<int>>(std::move(rx));
    {
      TaskGroup group(ex);
      for (int i = 0; i < 2; ++i) {
        // The lambda captures nothing and takes its arguments by value, so they live in the
        // coroutine frame after the temporary lambda is gone.
        group.spawn([](std::shared_ptr<Receiver<int>> receiver, std::shared_ptr<int> count) -> awaitable<void> {
          struct Guard {
            std::shared_ptr<int> count;
            ~Guard() { ++*count; }
          } guard{count};
          co_await receiver->receive();
        }(waiting, unwound));
      }
      // Both tasks are suspended in receive() here, so the group counts them as running.
      EXPECT_EQ(group.running(), 2u);
    }
    // A few loop turns let the cancelled tasks finish unwinding before the coroutine, and with it
    // the loop, ends.
    for (int i = 0; i < 3; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  });
  EXPECT_EQ(*unwound, 2);
}

TEST(TurnQueue, GivesTheTurnInTheOrderAskedPassingOverAWaiterThatWasCancelled) {
  boost::asio::io_context io;
  testing::run_on_loop(io, [](boost::asio::any_io_executor ex) -> awaitable<void> {
    const auto yield = [ex]() { return boost::asio::post(ex, boost::asio::use_awaitable); };
    TurnQueue turns;
    // The test holds the turn first, so all three spawned takers queue behind it in spawn order.
    auto held = co_await turns.take();
    auto order = std::make_shared<std::vector<int>>();
    auto aborted = std::make_shared<std::vector<int>>();
    boost::asio::cancellation_signal cancel_second;
    for (int i = 1; i <= 3; ++i) {
      // The queue is passed by value, and the ordering checks below rely on copies sharing one
      // queue.
      auto take_turn = [](TurnQueue queue, int id, std::shared_ptr<std::vector<int>> taken) -> awaitable<void> {
        auto turn = co_await queue.take();
        taken->push_back(id);
        // Held across a wait: the next one must not go on meanwhile.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        // Pushing -id after the yield shows that no other taker ran while this one held the turn.
        taken->push_back(-id);
      };
      // A non-null exception_ptr means the coroutine ended by an exception, which here can only
      // come from the cancelled wait.
      auto done = [aborted, i](std::exception_ptr failure) {
        if (failure) aborted->push_back(i);
      };
      if (i == 2) {
        boost::asio::co_spawn(ex, take_turn(turns, i, order),
                              boost::asio::bind_cancellation_slot(cancel_second.slot(), done));
      } else {
        boost::asio::co_spawn(ex, take_turn(turns, i, order), done);
      }
    }
    for (int i = 0; i < 3; ++i) co_await yield();
    EXPECT_TRUE(order->empty());
    // Only taker 2 is bound to this signal; terminal cancellation ends its wait while 1 and 3 keep
    // waiting.
    cancel_second.emit(boost::asio::cancellation_type::terminal);
    for (int i = 0; i < 3; ++i) co_await yield();
    EXPECT_EQ(*aborted, std::vector<int>({2}));
    // Releasing the held turn hands it to 1, then to 3, passing over the cancelled 2.
    held = {};
    for (int i = 0; i < 10; ++i) co_await yield();
    // Each pair, 1 then -1 and 3 then -3, stays adjacent, so the turn was never shared across a
    // yield.
    EXPECT_EQ(*order, std::vector<int>({1, -1, 3, -3}));
    // Nobody waits: the turn is free again.
    [[maybe_unused]] auto again = co_await turns.take();
  });
}

}  // namespace
}  // namespace teskel::platform
