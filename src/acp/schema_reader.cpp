// The readers of ACP types: the embedded schema compiled once, at first use, into one reader per type.
#include "acp/schema_reader.hpp"

#include <array>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>

#include "acp/embedded_schema.hpp"
#include "acp/schema_node.hpp"

namespace teskel::acp {
namespace {

using schema_detail::CompiledSchema;
using schema_detail::Json;
using schema_detail::Node;

constexpr std::array<std::string_view, 26> type_names = {
    "InitializeResponse",     "AuthenticateResponse",    "NewSessionResponse",         "LoadSessionResponse",
    "ResumeSessionResponse",  "ListSessionsResponse",    "DeleteSessionResponse",      "SetSessionConfigOptionResponse",
    "PromptResponse",         "SessionNotification",     "RequestPermissionRequest",   "RequestPermissionResponse",
    "ReadTextFileRequest",    "ReadTextFileResponse",    "WriteTextFileRequest",       "WriteTextFileResponse",
    "CreateTerminalRequest",  "CreateTerminalResponse",  "TerminalOutputRequest",      "TerminalOutputResponse",
    "ReleaseTerminalRequest", "ReleaseTerminalResponse", "WaitForTerminalExitRequest", "WaitForTerminalExitResponse",
    "KillTerminalRequest",    "KillTerminalResponse",
};
static_assert(type_names.size() == static_cast<std::size_t>(AcpType::KillTerminalResponse) + 1);

constexpr std::string_view config_value_type_name = "SessionConfigOptionValue";

/// Everything compiled from the schema. Built in place once; readers point into it.
class Registry {
 public:
  Registry() {
    try {
      compile();
    } catch (const std::exception& error) {
      // The schema is embedded and pinned, so this is a build fault; readers report it.
      schema_error_ = std::string("the embedded ACP schema does not compile: ") + error.what();
      schema_.reset();
    }
    for (std::string_view name : type_names) by_type_.push_back(make_reader(std::string(name)));
    if (schema_)
      for (const auto& name : schema_->names()) by_name_.emplace(name, make_reader(name));
    config_value_reader_.emplace(make_reader(std::string(config_value_type_name), config_value_));
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const TypeReader& by_type(AcpType type) const { return by_type_[static_cast<std::size_t>(type)]; }

  const TypeReader* by_name(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : &it->second;
  }

  const TypeReader& config_value() const { return *config_value_reader_; }

  /// The form of a SessionConfigOptionValue whose "type" names it ("boolean"), or null.
  const Node* config_value_form(const Json& value) const {
    if (!value.is_object()) return nullptr;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return nullptr;
    for (const auto& [tag, branch] : config_value_forms_)
      if (tag == type->get_ref<const std::string&>()) return branch;
    return nullptr;
  }

 private:
  void compile() {
    Json document = Json::parse(embedded_schema_text(), nullptr, false);
    if (document.is_discarded()) {
      schema_error_ = "the embedded ACP schema is not valid JSON";
      return;
    }
    auto compiled = CompiledSchema::compile(document);
    if (!compiled) {
      schema_error_ = "the embedded ACP schema does not compile: " + compiled.error().render();
      return;
    }
    schema_.emplace(std::move(*compiled));
    // SessionConfigOptionValue has no $def of its own: it is the union flattened into the
    // "session/set_config_option" parameters.
    const Json& request = document["$defs"]["SetSessionConfigOptionRequest"];
    if (request.contains("anyOf")) {
      auto node = schema_->add(std::string(config_value_type_name), Json{{"anyOf", request["anyOf"]}});
      if (node) config_value_ = *node;
    }
    if (config_value_) {
      for (const Node* branch : config_value_->any_of)
        if (const Json* tag = type_tag(*branch)) config_value_forms_.emplace_back(tag->get<std::string>(), branch);
    }
  }

  /// The string constant that a branch requires as its "type", or null.
  static const Json* type_tag(const Node& branch) {
    for (const auto& property : branch.properties)
      if (property.name == "type" && property.schema->const_value && property.schema->const_value->is_string())
        return &*property.schema->const_value;
    return nullptr;
  }

  TypeReader make_reader(std::string name, const Node* node = nullptr) {
    if (!schema_) return TypeReader(std::move(name), nullptr, &schema_error_);
    if (!node) node = schema_->find(name);
    if (node) return TypeReader(std::move(name), node, nullptr);
    const std::string& message = missing_.emplace_back("the ACP schema has no type " + name);
    return TypeReader(std::move(name), nullptr, &message);
  }

  std::optional<CompiledSchema> schema_;
  std::string schema_error_;
  std::deque<std::string> missing_;  // messages of readers without a type; a deque keeps them in place
  const Node* config_value_ = nullptr;
  std::vector<std::pair<std::string, const Node*>> config_value_forms_;  // "type" value -> its form
  std::vector<TypeReader> by_type_;
  std::unordered_map<std::string, TypeReader> by_name_;
  std::optional<TypeReader> config_value_reader_;
};

const Registry& registry() {
  static const Registry instance;  // compiled once, thread-safe by the language's static init
  return instance;
}

/// Whether the type is an object whose fields are all optional, so that a null reads as `{}`.
bool null_reads_as_empty(const Node* node) {
  if (!node) return false;
  while (node->alias) node = node->alias;
  if (node->nullable || !(node->kinds & schema_detail::object_bit) || !node->any_of.empty()) return false;
  for (const auto& property : node->properties)
    if (property.required) return false;
  return true;
}

}  // namespace

core::Result<json::Json> TypeReader::read(const json::Json& value) const {
  if (!node_) return core::fail(*schema_error_);
  if (value.is_null() && null_reads_as_empty(node_)) return schema_detail::read_node(*node_, Json::object());
  return schema_detail::read_node(*node_, value);
}

core::Result<json::Json> TypeReader::read(json::Json&& value) const {
  if (!node_) return core::fail(*schema_error_);
  if (value.is_null() && null_reads_as_empty(node_)) return schema_detail::read_node(*node_, Json::object());
  return schema_detail::read_node(*node_, std::move(value));
}

const TypeReader& type_reader(AcpType type) { return registry().by_type(type); }

const TypeReader* find_type_reader(std::string_view name) { return registry().by_name(name); }

core::Result<json::Json> read_acp(AcpType type, const json::Json& value) { return type_reader(type).read(value); }

core::Result<json::Json> read_acp(AcpType type, json::Json&& value) { return type_reader(type).read(std::move(value)); }

core::Result<json::Json> read_session_config_option_value(const json::Json& value) {
  // The value-id form is the fallback for values without a "type" or with one this protocol
  // version does not know; a known type must read as its own form, or the value is invalid.
  if (const Node* form = registry().config_value_form(value)) return schema_detail::read_node(*form, value);
  return registry().config_value().read(value);
}

}  // namespace teskel::acp
