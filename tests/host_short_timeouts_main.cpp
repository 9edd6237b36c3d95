// The host with its time-outs towards the agent shortened, so that tests of them need not wait.
#include <chrono>

#include "host/host_main.hpp"

int main() {
  using std::chrono::milliseconds;
  teskel::host::run_host(
      {.initialize = milliseconds(1500), .session_request = milliseconds(1500), .list_page = milliseconds(1500)});
}
