// The extension's command lines: split as stdin is, read as host commands, refusals written as events.
#include <cstdint>
#include <string>

#include "host/event_output.hpp"
#include "host/host_command.hpp"
#include "host/stdin_reader.hpp"
#include "support/checks.hpp"

namespace {

void read_line(const std::string& line) {
  using teskel::fuzz::require;
  auto command = teskel::fuzz::read_record_text(line, teskel::host::parse_host_command);
  if (command) return;
  // A refusal reaches the extension as one event line of valid JSON, whatever the input held.
  const std::string event =
      teskel::host::event_line(teskel::host::error_event("invalid host command: " + command.error().render()));
  require(!event.empty() && event.back() == '\n', "an error event does not end its line");
  const std::string_view text(event.data(), event.size() - 1);
  require(text.find('\n') == std::string_view::npos, "an error event spans lines");
  require(teskel::fuzz::is_json_text(text), "an error event is not valid JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  teskel::host::LineSplitter lines;
  lines.feed(teskel::fuzz::as_text(data, size), [](std::string line) {
    read_line(line);
    return true;
  });
  if (auto last = lines.finish()) read_line(*last);
  return 0;
}
