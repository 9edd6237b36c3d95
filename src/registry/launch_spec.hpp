// How to start an agent: program, arguments and the environment variables added for it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace teskel::registry {

using EnvMap = std::unordered_map<std::string, std::string>;

struct LaunchSpec {
  std::string command;  // a path; a bare name is looked up on PATH
  std::vector<std::string> args;
  EnvMap env;

  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

/// The variables as a JSON object, in the map's own order.
core::Json env_to_json(const EnvMap& env);

/// {"command":..., "args":[...], "env":{...}} in that key order.
core::Json to_json(const LaunchSpec& spec);

}  // namespace teskel::registry
