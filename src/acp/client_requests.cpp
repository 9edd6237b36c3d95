// Reading the agent's calls that the host serves: once through the schema, then into plain values.
#include "acp/client_requests.hpp"

#include "acp/value_fields.hpp"

namespace teskel::acp {

namespace {

// An absent args member yields an empty list. A present one must be an array whose elements are
// all strings; the first non-string fails the whole request with "args". The strings are moved out
// of params rather than copied.
core::Result<std::vector<std::string>> read_args(Json& params) {
  std::vector<std::string> args;
  if (!fields::present(params, "args")) return args;
  Json& list = params["args"];
  if (!list.is_array()) return std::unexpected(fields::invalid("args"));
  for (Json& arg : list) {
    if (!arg.is_string()) return std::unexpected(fields::invalid("args"));
    args.push_back(std::move(arg.get_ref<std::string&>()));
  }
  return args;
}

// Each entry needs both a text name and a text value. Either failing is reported as
// invalid("env"), replacing the field's own error. Entries keep their order, and repeated names
// are kept as separate pairs.
core::Result<std::vector<std::pair<std::string, std::string>>> read_env(Json& params) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!fields::present(params, "env")) return env;
  Json& list = params["env"];
  if (!list.is_array()) return std::unexpected(fields::invalid("env"));
  for (Json& variable : list) {
    auto name = fields::text(variable, "name");
    auto value = fields::text(variable, "value");
    if (!name || !value) return std::unexpected(fields::invalid("env"));
    env.emplace_back(std::move(*name), std::move(*value));
  }
  return env;
}

}  // namespace

// line and limit are optional 32-bit unsigned values that stay empty when absent. The first field
// that fails ends the read with that field's error.
core::Result<ReadTextFileRequest> ReadTextFileRequest::read(Json&& params) {
  return fields::read_as<ReadTextFileRequest>(
      AcpType::ReadTextFileRequest, std::move(params), [](Json& shaped) -> core::Result<ReadTextFileRequest> {
        auto path = fields::text(shaped, "path");
        if (!path) return std::unexpected(std::move(path.error()));
        auto line = fields::optional_unsigned<std::uint32_t>(shaped, "line");
        if (!line) return std::unexpected(std::move(line.error()));
        auto limit = fields::optional_unsigned<std::uint32_t>(shaped, "limit");
        if (!limit) return std::unexpected(std::move(limit.error()));
        return ReadTextFileRequest{.path = std::move(*path), .line = *line, .limit = *limit};
      });
}

core::Result<WriteTextFileRequest> WriteTextFileRequest::read(Json&& params) {
  return fields::read_as<WriteTextFileRequest>(
      AcpType::WriteTextFileRequest, std::move(params), [](Json& shaped) -> core::Result<WriteTextFileRequest> {
        auto path = fields::text(shaped, "path");
        if (!path) return std::unexpected(std::move(path.error()));
        auto content = fields::text(shaped, "content");
        if (!content) return std::unexpected(std::move(content.error()));
        return WriteTextFileRequest{.path = std::move(*path), .content = std::move(*content)};
      });
}

// The fields are read in this order, and the first failure is returned. Only command is required;
// args and env default to empty, and cwd and outputByteLimit to none.
core::Result<CreateTerminalRequest> CreateTerminalRequest::read(Json&& params) {
  return fields::read_as<CreateTerminalRequest>(
      AcpType::CreateTerminalRequest, std::move(params), [](Json& shaped) -> core::Result<CreateTerminalRequest> {
        auto command = fields::text(shaped, "command");
        if (!command) return std::unexpected(std::move(command.error()));
        auto args = read_args(shaped);
        if (!args) return std::unexpected(std::move(args.error()));
        auto env = read_env(shaped);
        if (!env) return std::unexpected(std::move(env.error()));
        auto cwd = fields::optional_text(shaped, "cwd");
        if (!cwd) return std::unexpected(std::move(cwd.error()));
        auto limit = fields::optional_unsigned<std::uint64_t>(shaped, "outputByteLimit");
        if (!limit) return std::unexpected(std::move(limit.error()));
        return CreateTerminalRequest{.command = std::move(*command),
                                     .args = std::move(*args),
                                     .env = std::move(*env),
                                     .cwd = std::move(*cwd),
                                     .output_byte_limit = *limit};
      });
}

// The four terminal calls that carry only a terminalId share this one reader; each instantiation
// below passes its own ACP type to the schema read.
template <AcpType type>
core::Result<TerminalRequest<type>> TerminalRequest<type>::read(Json&& params) {
  return fields::read_as<TerminalRequest>(type, std::move(params), [](Json& shaped) -> core::Result<TerminalRequest> {
    auto id = fields::text(shaped, "terminalId");
    if (!id) return std::unexpected(std::move(id.error()));
    return TerminalRequest{.terminal_id = std::move(*id)};
  });
}

template struct TerminalRequest<AcpType::TerminalOutputRequest>;
template struct TerminalRequest<AcpType::ReleaseTerminalRequest>;
template struct TerminalRequest<AcpType::WaitForTerminalExitRequest>;
template struct TerminalRequest<AcpType::KillTerminalRequest>;

// The schema read is the only check. The shaped params are moved whole into the result so that the
// host can relay them to the extension unchanged.
template <AcpType type>
core::Result<RelayedParams<type>> RelayedParams<type>::read(Json&& params) {
  return fields::read_as<RelayedParams>(type, std::move(params),
                                        [](Json& shaped) { return RelayedParams{std::move(shaped)}; });
}

template struct RelayedParams<AcpType::RequestPermissionRequest>;
template struct RelayedParams<AcpType::SessionNotification>;

}  // namespace teskel::acp
