// The agent's output stream: split into lines, each read as a JSON-RPC message by the fast reader
// (checked against nlohmann's parser), classified, and its params or error read as the host does.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/client_requests.hpp"
#include "acp/line_buffer.hpp"
#include "acp/message.hpp"
#include "acp/methods.hpp"
#include "support/checks.hpp"
#include "support/same_json.hpp"

namespace {

using teskel::fuzz::require;
namespace methods = teskel::acp::methods;

/// Short enough that the fuzzer meets over-long lines often.
constexpr std::size_t max_line_bytes = 1024;

/// Reads an incoming call's params as the host's handler table does.
template <class Params>
void read_as(teskel::acp::Json&& params) {
  (void)Params::read(std::move(params));
}

// What the host reads from each kind of incoming call.
constexpr std::array<std::pair<std::string_view, void (*)(teskel::acp::Json&&)>, 9> served_methods{{
    {methods::session_update, read_as<teskel::acp::SessionNotification>},
    {methods::session_request_permission, read_as<teskel::acp::RequestPermissionRequest>},
    {methods::fs_read_text_file, read_as<teskel::acp::ReadTextFileRequest>},
    {methods::fs_write_text_file, read_as<teskel::acp::WriteTextFileRequest>},
    {methods::terminal_create, read_as<teskel::acp::CreateTerminalRequest>},
    {methods::terminal_output, read_as<teskel::acp::TerminalOutputRequest>},
    {methods::terminal_release, read_as<teskel::acp::ReleaseTerminalRequest>},
    {methods::terminal_wait_for_exit, read_as<teskel::acp::WaitForTerminalExitRequest>},
    {methods::terminal_kill, read_as<teskel::acp::KillTerminalRequest>},
}};

/// The fast reader yields exactly nlohmann's value, and refuses what nlohmann refuses or what
/// nests too deep.
void check_against_nlohmann(std::string_view text, const teskel::acp::Json& fast, bool fast_read) {
  const auto reference = teskel::acp::Json::parse(text, nullptr, false);
  const bool expected = !teskel::fuzz::has_nul(text) && !reference.is_discarded() &&
                        teskel::fuzz::nesting_depth(reference) <= teskel::acp::max_message_depth;
  require(fast_read == expected, fast_read ? "the fast reader read text that nlohmann refuses"
                                           : "the fast reader refused text that nlohmann reads");
  if (fast_read) require(teskel::fuzz::same_json(fast, reference), "the fast reader read another value than nlohmann");
}

/// The id's text, written back in answers, is the text of the very id that was read.
void check_id_text(const teskel::acp::Json& message, std::string_view id_text) {
  const bool has_id = message.is_object() && message.contains("id");
  require(has_id == !id_text.empty(), "the id's text was not found where the id stands");
  if (!has_id) return;
  const auto written = teskel::acp::Json::parse(id_text, nullptr, false);
  require(!written.is_discarded() && teskel::fuzz::same_json(written, message["id"]),
          "the id's text is not the id that was read");
}

/// Taking an id that is a number of any size changes nothing but what such an id makes of the line.
void check_any_size_id(std::string_view line, const teskel::acp::Json& message, std::string_view id_text, bool read) {
  teskel::acp::Json taken;
  std::string_view taken_id_text;
  const bool taken_read = teskel::acp::parse_message(line, taken, taken_id_text, teskel::acp::IdNumbers::any_size);
  if (read) {
    require(taken_read && taken_id_text == id_text && teskel::fuzz::same_json(taken, message),
            "an id of any size changed a line that reads");
  } else if (taken_read) {
    require(taken.is_object() && taken.contains("id"), "an id of any size let a line without one read");
  }
}

void read_message(std::string_view line) {
  teskel::acp::Json message;
  std::string_view id_text;
  const bool read = teskel::acp::parse_message(line, message, id_text);
  check_against_nlohmann(line, message, read);
  check_any_size_id(line, message, id_text, read);
  if (!read) return;
  check_id_text(message, id_text);
  switch (teskel::acp::classify(message)) {
    case teskel::acp::MessageKind::request: (void)teskel::acp::is_request_id(message["id"]); [[fallthrough]];
    case teskel::acp::MessageKind::notification: {
      const auto& method = message["method"].get_ref<const std::string&>();
      const auto served = std::ranges::find(served_methods, method, &decltype(served_methods)::value_type::first);
      if (served == served_methods.end()) return;
      const auto params = message.find("params");
      served->second(params == message.end() ? teskel::acp::Json() : teskel::acp::Json(*params));
      return;
    }
    case teskel::acp::MessageKind::response:
      if (const auto error = message.find("error"); error != message.end())
        (void)teskel::acp::read_error_object(*error);
      return;
    case teskel::acp::MessageKind::invalid: return;
  }
}

/// The lines of `stream` as the agent meant them: split at "\n", one "\r" before it dropped.
std::vector<std::string_view> reference_lines(std::string_view stream) {
  std::vector<std::string_view> lines;
  for (std::size_t newline; (newline = stream.find('\n')) != std::string_view::npos;
       stream.remove_prefix(newline + 1)) {
    lines.push_back(stream.substr(0, newline));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets how much each read delivers; the rest is the agent's output.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view stream = teskel::fuzz::as_text(data + 1, size - 1);

  // The whole input also as one message, so that line ends inside JSON text are tried too.
  {
    teskel::acp::Json whole;
    check_against_nlohmann(stream, whole, teskel::acp::parse_message(stream, whole));
  }

  const auto expected = reference_lines(stream);
  std::size_t delivered = 0;
  teskel::acp::LineBuffer buffer(max_line_bytes);
  bool within_cap = true;
  for (std::size_t at = 0; at < stream.size() && within_cap;) {
    const auto space = buffer.free_space();
    require(!space.empty(), "the line buffer has no room within the cap");
    const std::size_t n = std::min({chunk, space.size(), stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    buffer.commit(n);
    at += n;
    within_cap = buffer.take_lines([&](std::string_view line) {
      require(delivered < expected.size(), "the line buffer delivered a line that was not sent");
      std::string_view sent = expected[delivered++];
      if (!sent.empty() && sent.back() == '\r') sent.remove_suffix(1);
      require(line == sent, "the line buffer delivered another line than was sent");
      read_message(line);
    });
  }
  if (!within_cap) {
    const std::size_t tail = stream.size() - (stream.rfind('\n') + 1);  // npos + 1 == 0
    const std::size_t refused = delivered < expected.size() ? expected[delivered].size() : tail;
    require(refused > max_line_bytes, "the line buffer refused a line within the cap");
    return 0;
  }
  require(delivered == expected.size(), "the line buffer lost a line");
  if (const auto last = buffer.finish()) read_message(*last);
  return 0;
}
