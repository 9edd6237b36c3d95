// The HTTP client against a raw loopback socket: failure kinds, limits before the body, time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http_client.hpp"
#include "platform/loop_gate.hpp"

namespace teskel::platform {
namespace {

using namespace std::chrono_literals;

// Answers one connection with `response` and keeps it open for `hold` afterwards (a stalled body).
class CannedServer {
 public:
  CannedServer(std::string response, std::chrono::milliseconds hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, response = std::move(response), hold] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);  // the request; its content does not matter here
      (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      const auto until = std::chrono::steady_clock::now() + hold;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ::close(client);
    });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

HttpClient client(std::chrono::milliseconds timeout = 10s) {
  auto made = HttpClient::create({http_user_agent, timeout});
  EXPECT_TRUE(made);
  return std::move(*made);
}

TEST(HttpClient, ReadsABodyWithinTheLimit) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0ms);
  auto response = client().get(server.url(), 5, true);
  ASSERT_TRUE(response) << response.error().error.render();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->content_length, 5u);
  EXPECT_EQ(response->body, "hello");
}

TEST(HttpClient, AnnouncedLengthAboveTheLimitFailsBeforeTheBody) {
  // The body never comes: only the announced length can end this transfer early.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", 5s);
  const auto start = std::chrono::steady_clock::now();
  auto response = client().get(server.url(), 1024);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::too_large);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, StatusErrorsAreCheckedBeforeTheBody) {
  CannedServer server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n", 5s);
  auto response = client().get(server.url(), 1024);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::status);
  EXPECT_EQ(response.error().error.render(), "HTTP status 503 Service Unavailable");
}

TEST(HttpClient, TimeOutWhileReadingIsAReadFailure) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 5s);
  auto response = client(300ms).get(server.url(), 1024);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::read);
}

TEST(HttpClient, TimeOutBeforeTheHeadersIsARequestFailure) {
  CannedServer server("", 5s);
  auto response = client(300ms).get(server.url(), 1024);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::request);
}

TEST(HttpClient, AsyncGetResumesOnTheLoop) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0ms);
  boost::asio::io_context loop;
  loop_gate().open(loop.get_executor());
  std::optional<HttpOutcome> outcome;
  boost::asio::co_spawn(
      loop, [&]() -> boost::asio::awaitable<void> { outcome = co_await http_get(client(), server.url(), 2); },
      [](std::exception_ptr) {});
  loop.run();
  loop_gate().close();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->body, "ok");
}

}  // namespace
}  // namespace teskel::platform
