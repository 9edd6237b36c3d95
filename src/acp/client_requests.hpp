// The agent's calls that the host serves, as the plain values their handlers take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/protocol_error.hpp"
#include "acp/schema_reader.hpp"
#include "core/error.hpp"

namespace teskel::acp {

// Each `read` takes the raw "params" of its method (null when absent), reads them through the
// schema as the method's ACP type and takes out the fields the host uses. It fails with the
// schema reader's message ("missing field `path`") or with the field that does not convert.

/// "fs/read_text_file" (ReadTextFileRequest).
struct ReadTextFileRequest {
  std::string path;
  std::optional<std::uint32_t> line{};   // 1-based first line
  std::optional<std::uint32_t> limit{};  // greatest number of lines

  static core::Result<ReadTextFileRequest> read(Json&& params);
};

/// "fs/write_text_file" (WriteTextFileRequest).
struct WriteTextFileRequest {
  std::string path;
  std::string content;

  static core::Result<WriteTextFileRequest> read(Json&& params);
};

/// "terminal/create" (CreateTerminalRequest).
struct CreateTerminalRequest {
  std::string command;
  std::vector<std::string> args{};
  std::vector<std::pair<std::string, std::string>> env{};  // name, value; added in order
  std::optional<std::string> cwd{};
  std::optional<std::uint64_t> output_byte_limit{};

  static core::Result<CreateTerminalRequest> read(Json&& params);
};

/// A request on one terminal, read as the ACP type `type`: all four carry only its id.
template <AcpType type>
struct TerminalRequest {
  std::string terminal_id;

  static core::Result<TerminalRequest> read(Json&& params);
};

using TerminalOutputRequest = TerminalRequest<AcpType::TerminalOutputRequest>;
using ReleaseTerminalRequest = TerminalRequest<AcpType::ReleaseTerminalRequest>;
using WaitForTerminalExitRequest = TerminalRequest<AcpType::WaitForTerminalExitRequest>;
using KillTerminalRequest = TerminalRequest<AcpType::KillTerminalRequest>;

/// Params read as the ACP type `type` and relayed to the extension as they were read, so they
/// stay JSON and are moved, never copied.
template <AcpType type>
struct RelayedParams {
  Json params;

  static core::Result<RelayedParams> read(Json&& params);
};

/// "session/request_permission" (RequestPermissionRequest).
using RequestPermissionRequest = RelayedParams<AcpType::RequestPermissionRequest>;
/// "session/update" (SessionNotification).
using SessionNotification = RelayedParams<AcpType::SessionNotification>;

}  // namespace teskel::acp
