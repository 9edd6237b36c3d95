// How to start an agent: program, arguments and the environment variables added for it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/keyed_hash.hpp"
#include "json/value.hpp"

namespace teskel::registry {

/// The names come from a registry document or from the extension: keyed, so that they cannot be
/// chosen to collide.
using EnvMap = std::unordered_map<std::string, std::string, core::KeyedHash>;

struct LaunchSpec {
  std::string command;  // a path; a bare name is looked up on PATH
  std::vector<std::string> args;
  EnvMap env;

  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

/// The variables as a JSON object, in the map's own order.
json::Json env_to_json(const EnvMap& env);

/// {"command":..., "args":[...], "env":{...}} in that key order.
json::Json to_json(const LaunchSpec& spec);

}  // namespace teskel::registry
