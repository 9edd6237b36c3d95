// Escapes a terminal's retained output into its "terminal/output" answer in one pass per byte.
#include "client_io/terminal_output_json.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "client_io/client_handlers.hpp"
#include "client_io/json_escape.hpp"
#include "core/utf8.hpp"

namespace teskel::client_io {

namespace {

/// A read position over the buffer's runs; a look ahead may cross from one run into the next.
class RunCursor {
 public:
  explicit RunCursor(const OutputBuffer& output) {
    output.for_each_span([this](std::string_view run) {
      if (!run.empty()) runs_.push_back(run);
    });
  }

  [[nodiscard]] bool done() const { return run_ == runs_.size(); }

  /// The bytes from here to the end of the current run.
  [[nodiscard]] std::string_view rest() const { return runs_[run_].substr(offset_); }

  /// The byte `k` places ahead, or -1 past the end.
  [[nodiscard]] int peek(std::size_t k) const {
    std::size_t run = run_;
    std::size_t offset = offset_ + k;
    while (run < runs_.size() && offset >= runs_[run].size()) offset -= runs_[run++].size();
    return run < runs_.size() ? static_cast<unsigned char>(runs_[run][offset]) : -1;
  }

  void advance(std::size_t n) {
    offset_ += n;
    while (run_ < runs_.size() && offset_ >= runs_[run_].size()) offset_ -= runs_[run_++].size();
  }

 private:
  std::vector<std::string_view> runs_;
  std::size_t run_ = 0;
  std::size_t offset_ = 0;
};

/// Calls `append(std::string_view)` with the escaped form of `output`'s bytes, quotes left out.
template <class Append>
void escape_output_lossy(const OutputBuffer& output, Append&& append) {
  RunCursor at(output);
  while (!at.done()) {
    const std::string_view rest = at.rest();
    std::size_t plain = 0;
    while (plain < rest.size()) {
      const auto b = static_cast<unsigned char>(rest[plain]);
      if (b >= 0x80 || needs_escape(b)) break;
      ++plain;
    }
    if (plain > 0) {
      append(rest.substr(0, plain));
      at.advance(plain);
      continue;
    }
    const auto b0 = static_cast<unsigned char>(rest[0]);
    if (b0 < 0x80) {
      append_escape(b0, append);
      at.advance(1);
      continue;
    }
    // A multi-byte sequence: whole and well-formed, or U+FFFD for the bytes that still fit it.
    core::Utf8Lead lead = core::utf8_lead(b0);
    std::size_t fitting = 1;
    for (; fitting < lead.length; ++fitting) {
      const int b = at.peek(fitting);
      if (b < lead.low || b > lead.high) break;
      lead.low = 0x80;
      lead.high = 0xBF;
    }
    if (lead.length > 1 && fitting == lead.length) {
      char sequence[4];
      for (std::size_t k = 0; k < lead.length; ++k) sequence[k] = static_cast<char>(at.peek(k));
      append(std::string_view(sequence, lead.length));
    } else {
      append("\xEF\xBF\xBD");
    }
    at.advance(fitting);
  }
}

}  // namespace

std::string terminal_output_json(const OutputBuffer& output, const std::optional<TerminalExitStatus>& exit_status) {
  constexpr std::string_view head = R"({"output":")";
  const std::string_view truncated = output.truncated() ? R"(","truncated":true)" : R"(","truncated":false)";
  const std::string status = exit_status ? R"(,"exitStatus":)" + to_json(*exit_status).dump() : std::string();

  std::size_t escaped_size = 0;
  escape_output_lossy(output, [&escaped_size](std::string_view piece) { escaped_size += piece.size(); });
  std::string json;
  json.reserve(head.size() + escaped_size + truncated.size() + status.size() + 1);
  json += head;
  escape_output_lossy(output, [&json](std::string_view piece) { json += piece; });
  json += truncated;
  json += status;
  json += '}';
  return json;
}

}  // namespace teskel::client_io
