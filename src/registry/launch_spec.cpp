// The JSON form of a LaunchSpec, as the extension receives it.
#include "registry/launch_spec.hpp"

namespace teskel::registry {

core::Json env_to_json(const EnvMap& env) {
  core::Json json = core::Json::object();
  // A map's names are distinct: appended to the object's own list without the search per name
  // that its operator[] would make.
  auto& members = static_cast<core::Json::object_t::Container&>(json.get_ref<core::Json::object_t&>());
  members.reserve(env.size());
  for (const auto& [name, value] : env) members.emplace_back(name, value);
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
