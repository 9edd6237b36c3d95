// The "terminal/output" answer written as JSON text straight from a terminal's retained output.
#pragma once

#include <optional>
#include <string>

#include "client_io/output_buffer.hpp"
#include "client_io/terminal_entry.hpp"

namespace teskel::client_io {

/// The TerminalOutputResponse as compact JSON text: {"output":..,"truncated":..,"exitStatus":..},
/// "exitStatus" only when given, written exactly as the JSON writer would write it. Each maximal
/// invalid UTF-8 sequence of the output becomes U+FFFD, also where one runs across two of the
/// buffer's blocks. The text is measured first and built in one allocation, so the retained bytes
/// are copied once, into the answer itself.
std::string terminal_output_json(const OutputBuffer& output, const std::optional<TerminalExitStatus>& exit_status);

}  // namespace teskel::client_io
