// Escapes a snapshot of a terminal's output into its "terminal/output" answer, one piece at a time.
#include "client_io/terminal_output_json.hpp"

#include <algorithm>

#include "client_io/client_handlers.hpp"
#include "json/string_escape.hpp"

namespace teskel::client_io {

std::string TerminalOutputPieces::next(std::size_t piece_bytes) {
  std::string out;
  if (done_) return out;
  if (!started_) {
    out = R"({"output":")";
    started_ = true;
  }
  // Three bytes more than the piece: room to finish a character that its end would cut.
  thread_local std::string window;
  window.resize(std::min(piece_bytes + 3, output_.size() - next_));
  output_.copy(next_, window);
  next_ += json::append_escaped_front(window, next_ + window.size() == output_.size(), piece_bytes, out);
  output_.release_before(next_);
  if (next_ == output_.size()) {
    out += output_.truncated() ? R"(","truncated":true)" : R"(","truncated":false)";
    if (exit_status_) out += R"(,"exitStatus":)" + to_json(*exit_status_).dump();
    out += '}';
    done_ = true;
    output_ = {};
    turn_ = {};
  }
  return out;
}

}  // namespace teskel::client_io
