// The JSON form of a LaunchSpec, as the extension receives it.
#include "registry/launch_spec.hpp"

namespace teskel::registry {

core::Json env_to_json(const EnvMap& env) {
  core::Json json = core::Json::object();
  for (const auto& [name, value] : env) json[name] = value;
  return json;
}

core::Json to_json(const LaunchSpec& spec) {
  core::Json json = core::Json::object();
  json["command"] = spec.command;
  json["args"] = spec.args;
  json["env"] = env_to_json(spec.env);
  return json;
}

}  // namespace teskel::registry
