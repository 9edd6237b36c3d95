// The JSON form of a LaunchSpec, as the extension receives it.
#include "registry/launch_spec.hpp"

namespace teskel::registry {

json::Json env_to_json(const EnvMap& env) {
  json::Json json = json::Json::object();
  // A map's names are distinct: appended to the object's own list without the search per name
  // that its operator[] would make.
  auto& members = static_cast<json::Json::object_t::Container&>(json.get_ref<json::Json::object_t&>());
  members.reserve(env.size());
  for (const auto& [name, value] : env) members.emplace_back(name, value);
  return json;
}

json::Json to_json(const LaunchSpec& spec) {
  json::Json json = json::Json::object();
  json["command"] = spec.command;
  json["args"] = spec.args;
  json["env"] = env_to_json(spec.env);
  return json;
}

}  // namespace teskel::registry
