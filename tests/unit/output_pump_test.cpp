#include "platform/output_pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace teskel::platform {
namespace {

using namespace std::chrono_literals;
using Push = OutputPump::Push;

// Writes to a pipe whose reader is gone must fail, not end the test program.
const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }

  /// Fills the pipe to the brim, so that the next write blocks.
  void fill() {
    const int flags = ::fcntl(write_end.get(), F_GETFL);
    ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    while (::write(write_end.get(), block.data(), block.size()) > 0) {
    }
    ::fcntl(write_end.get(), F_SETFL, flags);
  }

  /// Reads until `count` bytes came or the writing end is closed.
  std::string read(std::size_t count) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < count) {
      const ssize_t n = ::read(read_end.get(), buffer, std::min(sizeof buffer, count - bytes.size()));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  UniqueFd read_end;
  UniqueFd write_end;
};

auto soon() { return std::chrono::steady_clock::now() + 20s; }

TEST(OutputPump, WritesEverythingInOrderBeforeItStops) {
  Pipe pipe;
  std::string expected;
  OutputPump pump(pipe.write_end.get(), OutputPump::unbounded);
  std::thread reader([&] { expected = pipe.read(300 * 1000 + 4); });
  std::string sent;
  for (int i = 0; i < 300; ++i) {
    const std::string piece = std::to_string(i % 10) + std::string(999, static_cast<char>('a' + i % 26));
    EXPECT_EQ(pump.push(piece), Push::queued);
    sent += piece;
  }
  EXPECT_TRUE(pump.stop(soon(), "last"));
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(expected, sent + "last");
  EXPECT_EQ(pump.push("late"), Push::closed);
}

TEST(OutputPump, WritesABurstWhenItEndsWithoutBeingStopped) {
  Pipe pipe;
  OutputPump pump(pipe.write_end.get(), OutputPump::unbounded);
  for (const std::string round : {"1", "2"}) {
    {
      OutputBurst burst;
      EXPECT_EQ(pump.push("a" + round), Push::queued);
      {
        OutputBurst inner;
        EXPECT_EQ(pump.push("b" + round), Push::queued);
      }
      EXPECT_EQ(pump.push("c" + round), Push::queued);
    }
    // Nothing else will wake the writer: the burst's end must have.
    pollfd readable{pipe.read_end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 20'000), 1);
    EXPECT_EQ(pipe.read(6), "a" + round + "b" + round + "c" + round);
  }
}

TEST(OutputPump, TheWriterFinishesABurstThePipeTakesOnlyPartOf) {
  Pipe pipe;
  OutputPump pump(pipe.write_end.get(), OutputPump::unbounded);
  // Once this is through, the writer waits to be woken.
  EXPECT_EQ(pump.push("started"), Push::queued);
  EXPECT_EQ(pipe.read(7), "started");
  pipe.fill();
  // Room for one page: the burst's end writes what fits without waiting; the writer the rest.
  EXPECT_EQ(pipe.read(4096), std::string(4096, '#'));
  std::string sent;
  {
    OutputBurst burst;
    for (int i = 0; i < 30; ++i) {
      const std::string piece = std::to_string(i % 10) + std::string(999, static_cast<char>('a' + i));
      EXPECT_EQ(pump.push(piece), Push::queued);
      sent += piece;
    }
  }
  const std::string received = pipe.read(64 * 1024 - 4096 + sent.size()).substr(64 * 1024 - 4096);
  EXPECT_TRUE(received == sent);
  EXPECT_TRUE(pump.stop(soon()));
}

TEST(OutputPump, WritesBurstsToAFileInOrder) {
  // A file may refuse writes that must not wait (EOPNOTSUPP): the writer then takes every burst.
  char path[] = "/tmp/output-pump-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  std::string sent;
  {
    OutputPump pump(file.get(), OutputPump::unbounded);
    for (int round = 0; round < 3; ++round) {
      OutputBurst burst;
      for (int i = 0; i < 50; ++i) {
        const std::string piece = std::to_string(round) + std::string(99, static_cast<char>('a' + i % 26));
        EXPECT_EQ(pump.push(piece), Push::queued);
        sent += piece;
      }
    }
    EXPECT_TRUE(pump.stop(soon()));
  }
  std::string written(sent.size() + 1, '\0');
  EXPECT_EQ(::pread(file.get(), written.data(), written.size(), 0), static_cast<ssize_t>(sent.size()));
  written.resize(sent.size());
  EXPECT_TRUE(written == sent);
}

TEST(OutputPump, DropsWhatPassesTheLimitWhileTheReaderIsBehind) {
  Pipe pipe;
  pipe.fill();
  OutputPump pump(pipe.write_end.get(), 8);
  EXPECT_EQ(pump.push("abc"), Push::queued);
  EXPECT_EQ(pump.push("defg"), Push::queued);
  EXPECT_EQ(pump.push("hi"), Push::dropped);  // 9 bytes would be held
  EXPECT_EQ(pump.push("h"), Push::queued);
  std::thread reader([&] {
    const std::string filler = pipe.read(64 * 1024);
    EXPECT_EQ(filler.find_first_not_of('#'), std::string::npos);
  });
  reader.join();
  // The final message passes the limit: it is not one to lose.
  EXPECT_TRUE(pump.stop(soon(), "the end"));
  pipe.write_end.reset();
  EXPECT_EQ(pipe.read(1000), "abcdefghthe end");
}

TEST(OutputPump, StopGivesUpOnAReaderThatDoesNotRead) {
  Pipe pipe;
  pipe.fill();
  OutputPump pump(pipe.write_end.get(), OutputPump::unbounded);
  EXPECT_EQ(pump.push("stuck"), Push::queued);
  EXPECT_FALSE(pump.stop(std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(pump.push("more"), Push::closed);
  // The writer left behind ends by itself once its bytes are read; only then may the pipe close.
  EXPECT_EQ(pipe.read(64 * 1024 + 5).substr(64 * 1024), "stuck");
}

TEST(OutputPump, AFailedWriteRefusesEverythingAfter) {
  ASSERT_TRUE(sigpipe_ignored);
  Pipe pipe;
  pipe.read_end.reset();
  OutputPump pump(pipe.write_end.get(), OutputPump::unbounded);
  EXPECT_EQ(pump.push("lost"), Push::queued);
  const auto deadline = soon();
  while (pump.push("x") != Push::closed) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the failed write was never noticed";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(pump.stop(soon()));
}

TEST(WriteThrough, WaitsForRoomOnANonBlockingDescriptor) {
  Pipe pipe;
  pipe.fill();
  ::fcntl(pipe.write_end.get(), F_SETFL, ::fcntl(pipe.write_end.get(), F_GETFL) | O_NONBLOCK);
  std::thread reader([&] { EXPECT_EQ(pipe.read(64 * 1024 + 5).substr(64 * 1024), "hello"); });
  EXPECT_TRUE(write_through(pipe.write_end.get(), "hello"));
  reader.join();
}

TEST(WriteAllGathered, WritesEveryPieceInOrderAcrossPartialWrites) {
  // Pieces larger than the pipe make the kernel take part of a piece; empty ones are passed over.
  // In steps, a call ends inside a piece too, and each call's bytes are reported.
  for (const std::size_t step : {std::numeric_limits<std::size_t>::max(), std::size_t{4096}, std::size_t{3}}) {
    SCOPED_TRACE(step);
    Pipe pipe;
    std::vector<std::string> texts = {"", std::string(100000, 'a'), "", "bcd", std::string(70000, 'e'), "f", ""};
    std::string sent;
    std::vector<iovec> pieces;
    for (std::string& text : texts) {
      pieces.push_back({text.data(), text.size()});
      sent += text;
    }
    std::size_t reported = 0;
    std::size_t largest_call = 0;
    const WriteProgress progress{step, [&](std::size_t bytes) {
                                   reported += bytes;
                                   largest_call = std::max(largest_call, bytes);
                                 }};
    std::string received;
    std::thread reader([&] { received = pipe.read(sent.size()); });
    EXPECT_TRUE(write_all_gathered(pipe.write_end.get(), pieces, progress).has_value());
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(reported, sent.size());
    EXPECT_LE(largest_call, step);
  }
}

TEST(OutputPump, TellsAWaiterOfRoomAndCountsWhatTheReaderTook) {
  Pipe pipe;
  pipe.fill();
  OutputPump pump(pipe.write_end.get(), 8);
  EXPECT_EQ(pump.push("abcdefgh"), Push::queued);
  std::atomic<int> calls = 0;
  pump.when_room(1, [&] { ++calls; });
  pump.when_room(8, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  // A notice passes the limit, and the queue stays full until the reader makes room.
  EXPECT_EQ(pump.push_notice("!"), Push::queued);
  EXPECT_EQ(pump.push("i"), Push::dropped);
  const std::uint64_t before = pump.written();
  EXPECT_EQ(pipe.read(64 * 1024 + 9).substr(64 * 1024), "abcdefgh!");
  const auto deadline = soon();
  while (calls < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiters never heard of the room";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(pump.written(), before + 9);
  pump.when_room(8, [&] { ++calls; });  // room now: called at once
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(pump.stop(soon()));
  pump.when_room(8, [&] { ++calls; });  // nothing more taken: called at once too
  EXPECT_EQ(calls, 4);
}

TEST(OutputPump, CountsEveryByteAReaderTakesFromAFullPipe) {
  // A write to a full pipe returns only once a whole page has been read; the reader's pace shows
  // before that.
  Pipe pipe;
  OutputPump pump(pipe.write_end.get(), 1024 * 1024);
  const std::string bytes(256 * 1024, 'x');
  EXPECT_EQ(pump.push(bytes), Push::queued);
  pollfd room{pipe.write_end.get(), POLLOUT, 0};
  const auto deadline = soon();
  // Full, and all of it counted as written: nothing has been taken yet.
  while (::poll(&room, 1, 0) != 0 || pump.written() == 0 || pump.taken() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pipe never filled";
    std::this_thread::sleep_for(1ms);
  }
  const std::uint64_t written = pump.written();
  for (std::uint64_t sipped = 100; sipped <= 300; sipped += 100) {
    EXPECT_EQ(pipe.read(100).size(), 100u);
    EXPECT_EQ(pump.taken(), sipped);
  }
  EXPECT_EQ(pump.written(), written);  // the writer still waits for a page
  EXPECT_EQ(pipe.read(bytes.size() - 300).size(), bytes.size() - 300);
  EXPECT_TRUE(pump.stop(soon()));
  EXPECT_EQ(pump.taken(), bytes.size());
}

}  // namespace
}  // namespace teskel::platform
