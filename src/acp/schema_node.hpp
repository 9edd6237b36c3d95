// The compiled form of the ACP schema: one node per schema object, links resolved once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/value.hpp"

namespace teskel::acp::schema_detail {

using Json = json::Json;

/// JSON kinds as bits; a node's `kinds` of 0 accepts every kind.
enum Kind : std::uint8_t {
  null_bit = 1,
  boolean_bit = 2,
  integer_bit = 4,
  number_bit = 8,
  string_bit = 16,
  array_bit = 32,
  object_bit = 64,
};

/// The kind bit of a JSON value (0 for values JSON text cannot hold).
inline std::uint8_t kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return null_bit;
    case Json::value_t::boolean: return boolean_bit;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return integer_bit;
    case Json::value_t::number_float: return number_bit;
    case Json::value_t::string: return string_bit;
    case Json::value_t::array: return array_bit;
    case Json::value_t::object: return object_bit;
    default: return 0;
  }
}

/// Integer formats with their ranges.
enum class IntFormat : std::uint8_t { none, int8, int16, int32, int64, uint8, uint16, uint32, uint64 };

struct Node;

struct Property {
  std::string name;
  const Node* schema = nullptr;
  bool required = false;
  bool nullable = false;              // null reads as absent (or as null where keeps_null)
  bool keeps_null = false;            // a null is meaningful ("set to null to clear") and is kept
  bool default_on_error = false;      // an invalid value falls back to the default or is dropped
  std::optional<Json> default_value;  // already in the shape of `schema`
};

enum class Extra : std::uint8_t { drop, keep, read };

struct Node {
  std::string name;  // the $defs name, for messages; empty for inline schemas
  std::uint8_t kinds = 0;
  bool nullable = false;  // null is accepted as such (from "type" or a null branch of a union)
  bool any = false;       // no constraint at all: the value is taken whole
  bool opaque = false;    // an object taken whole (free `_meta`-like maps)

  // Scalars.
  std::optional<Json> const_value;
  std::vector<Json> enum_values;
  IntFormat int_format = IntFormat::none;
  bool double_format = false;
  std::optional<double> minimum;
  std::optional<double> maximum;

  // Arrays.
  const Node* items = nullptr;
  bool skip_invalid_items = false;

  // Objects.
  std::vector<Property> properties;  // output order: tags first, then schema order
  Extra extra = Extra::drop;
  const Node* extra_schema = nullptr;
  bool meta_last = false;  // composed object: move `_meta` to the end as the type writes it

  // Composition.
  const Node* alias = nullptr;  // a pure reference to another node
  std::vector<const Node*> all_of;
  std::vector<const Node*> any_of;                          // anyOf and oneOf alike: first branch that reads wins
  std::string tag;                                          // discriminator property of a tagged union
  std::vector<std::pair<std::string, const Node*>> tagged;  // tag value -> branch
  const Node* not_schema = nullptr;
};

/// The compiled schema: every $def by name, plus extra named nodes compiled from schema paths.
class CompiledSchema {
 public:
  /// Compiles the schema document; fails when it is not a schema this compiler understands.
  static core::Result<CompiledSchema> compile(const Json& document);

  /// The node of a $def, or nullptr.
  [[nodiscard]] const Node* find(std::string_view name) const;

  /// Compiles one more schema (a part of the document) as a named node.
  core::Result<const Node*> add(std::string name, const Json& schema);

  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

 private:
  struct Compiler;
  std::unique_ptr<std::deque<Node>> nodes_ = std::make_unique<std::deque<Node>>();
  std::unordered_map<std::string, Node*> defs_;
  std::vector<std::string> names_;
};

/// Reads `in` as `node`; the shared core of every TypeReader.
core::Result<Json> read_node(const Node& node, const Json& in);
core::Result<Json> read_node(const Node& node, Json&& in);

}  // namespace teskel::acp::schema_detail
