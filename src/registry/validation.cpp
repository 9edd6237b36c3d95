// Checks on registry values that become file names, relative paths and download URLs.
#include "registry/validation.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/keyed_hash.hpp"
#include "registry/url_parser.hpp"

namespace teskel::registry {

namespace {

// Kinds match what the splitter below can emit; "." is kept only in the leading position, so later
// "." pieces leave no trace at all.
enum class ComponentKind { root, current, parent, normal };

struct Component {
  ComponentKind kind;
  std::string_view name;
};

// Splits like the platform's path type: "/" separates, empty pieces vanish, and "." counts only
// as the very first component of a relative path.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t pos = 0;
  // A leading slash becomes a root component holding that slash; further slashes after it yield
  // empty pieces that are skipped, so "//a" gives root then "a".
  if (!path.empty() && path.front() == '/') {
    out.push_back({ComponentKind::root, path.substr(0, 1)});
    pos = 1;
  }
  // Only a relative path can open with a current component: "./a" gives current and "a", while
  // "/./a" and "a/./b" drop the dot.
  bool first = out.empty();
  // The bound is inclusive so the piece after the last slash is read; when find returns npos the
  // end clamps to the size and pos passes it, ending the loop. An empty path reads one empty piece
  // and returns no components.
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view piece = path.substr(pos, end - pos);
    if (piece == ".") {
      if (first) out.push_back({ComponentKind::current, piece});
    } else if (piece == "..") {
      out.push_back({ComponentKind::parent, piece});
    } else if (!piece.empty()) {
      out.push_back({ComponentKind::normal, piece});
    }
    first = false;
    pos = end + 1;
  }
  return out;
}

// Only ASCII ranges match, so any byte of a multi-byte UTF-8 character fails.
bool portable_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

core::Status safe_path_component(std::string_view value) {
  const auto parts = components(value);
  // Rejects "", ".", "..", "/" and "a/b"; "a/" still passes here as one normal component.
  if (parts.size() != 1 || parts.front().kind != ComponentKind::normal) {
    return core::fail("value is not a single safe path component");
  }
  // The bytes of the raw value are checked, so "a/" is refused here because "/" is not portable.
  for (const char c : value) {
    if (!portable_byte(c)) return core::fail("value contains characters that are unsafe in portable paths");
  }
  return {};
}

core::Result<std::string> safe_relative_path(std::string_view value) {
  std::string result;
  for (const Component& part : components(value)) {
    switch (part.kind) {
      case ComponentKind::current: break;
      case ComponentKind::root:
      // Any root or ".." anywhere fails, even when it would cancel out, as in "a/../b".
      case ComponentKind::parent: return core::fail("path is not relative or contains traversal components");
      case ComponentKind::normal:
        // Joining with a single slash normalises "./bin//tool/" to "bin/tool".
        if (!result.empty()) result += '/';
        result += part.name;
        break;
    }
  }
  // Reached for "", "." or "./" since none of them holds a normal name.
  if (result.empty()) return core::fail("registry command is empty");
  return result;
}

core::Result<std::string> safe_relative_command(std::string_view value) {
  return core::in_context(safe_relative_path(value),
                          "registry command `" + std::string(value) + "` is not a safe relative path");
}

core::Result<std::string> validate_download_url(std::string_view text) {
  auto url = parse_absolute_url(text);
  // The parser's reason stays as the inner cause beneath the URL context.
  if (!url) return std::unexpected(std::move(url.error()).context("invalid archive URL `" + std::string(text) + "`"));
  if (url->scheme != "https" && url->scheme != "http") return core::fail("agent archive URL must use HTTPS or HTTP");
  // The standard form is returned instead of the input text, so the address fetched is the one
  // checked.
  return std::move(url->href);
}

core::Status safe_agent_id_and_version(const AgentManifest& agent) {
  if (auto ok = safe_path_component(agent.id); !ok) {
    return std::unexpected(std::move(ok.error()).context("unsafe registry agent id `" + agent.id + "`"));
  }
  if (auto ok = safe_path_component(agent.version); !ok) {
    return std::unexpected(std::move(ok.error()).context("unsafe registry agent version `" + agent.version + "`"));
  }
  return {};
}

core::Status validate_registry(const Registry& registry) {
  std::unordered_set<std::string, core::KeyedHash> seen;  // ids come from outside: no chosen collisions
  for (const AgentManifest& agent : registry.agents) {
    // Safety is checked before uniqueness, so a duplicated unsafe id reports the unsafe value.
    if (auto safe = safe_agent_id_and_version(agent); !safe) return safe;
    if (!seen.insert(agent.id).second) return core::fail("registry contains duplicate agent id `" + agent.id + "`");
    for (const auto& [platform, target] : agent.distribution.binary) {
      // The normalised command is discarded; only success or failure matters here, as with the URL
      // below.
      if (auto command = safe_relative_command(target.cmd); !command)
        return std::unexpected(std::move(command.error()));
      if (auto url = validate_download_url(target.archive); !url) return std::unexpected(std::move(url.error()));
    }
  }
  return {};
}

}  // namespace teskel::registry
