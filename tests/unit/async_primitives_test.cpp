#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop_runner.hpp"
#include "platform/channel.hpp"
#include "platform/one_shot.hpp"
#include "platform/task_group.hpp"

namespace teskel::platform {
namespace {

using boost::asio::awaitable;

TEST(Channel, DeliversInOrderThenClosesWhenTheLastSenderGoes) {
  boost::asio::io_context io;
  testing::run_on_loop(io, [](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(ex);
    Sender<int> second = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(second.send(2));
    tx.reset();
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_FALSE(rx.ready() && !rx.try_receive().has_value());
    second.reset();
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  boost::asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, ADroppedSenderWakesTheReceiverWithNothing) {
  boost::asio::io_context io;
  testing::run_on_loop(io, [](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = make_one_shot<int>(ex);
    boost::asio::post(ex, [sender = std::make_shared<OneShotSender<int>>(std::move(tx))] { sender->send(7); });
    EXPECT_EQ(co_await rx.receive(), 7);
    auto [tx2, rx2] = make_one_shot<int>(ex);
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(co_await rx2.receive(), std::nullopt);
  });
}

TEST(TaskGroup, DestroyingTheGroupCancelsItsWaitingTasks) {
  boost::asio::io_context io;
  auto unwound = std::make_shared<int>(0);
  testing::run_on_loop(io, [unwound](boost::asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(ex);  // never sent on: receive() waits until cancelled
    auto waiting = std::make_shared<Receiver<int>>(std::move(rx));
    {
      TaskGroup group(ex);
      for (int i = 0; i < 2; ++i) {
        group.spawn([](std::shared_ptr<Receiver<int>> receiver, std::shared_ptr<int> count) -> awaitable<void> {
          struct Guard {
            std::shared_ptr<int> count;
            ~Guard() { ++*count; }
          } guard{count};
          co_await receiver->receive();
        }(waiting, unwound));
      }
      EXPECT_EQ(group.running(), 2u);
    }
    for (int i = 0; i < 3; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  });
  EXPECT_EQ(*unwound, 2);
}

}  // namespace
}  // namespace teskel::platform
