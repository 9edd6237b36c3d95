// Reads a JSON value through a compiled schema node into the shape of its ACP type.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <type_traits>
#include <utility>

#include "acp/schema_node.hpp"
#include "json/member_index.hpp"

namespace teskel::acp::schema_detail {
namespace {

std::string kinds_text(std::uint8_t kinds) {
  static constexpr std::pair<std::uint8_t, std::string_view> names[] = {
      {object_bit, "object"}, {array_bit, "array"},     {string_bit, "string"}, {integer_bit, "integer"},
      {number_bit, "number"}, {boolean_bit, "boolean"}, {null_bit, "null"},
  };
  std::string text;
  for (auto [bit, name] : names) {
    if (!(kinds & bit)) continue;
    if (!text.empty()) text += " or ";
    text += name;
  }
  return text.empty() ? "nothing" : text;
}

std::string preview(const Json& value) {
  std::string text = value.is_string() ? "`" + value.get_ref<const std::string&>() + "`" : value.dump();
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

std::string_view format_name(IntFormat format) {
  switch (format) {
    case IntFormat::int8: return "int8";
    case IntFormat::int16: return "int16";
    case IntFormat::int32: return "int32";
    case IntFormat::int64: return "int64";
    case IntFormat::uint8: return "uint8";
    case IntFormat::uint16: return "uint16";
    case IntFormat::uint32: return "uint32";
    case IntFormat::uint64: return "uint64";
    case IntFormat::none: break;
  }
  return "integer";
}

/// Whether an integer value fits the format.
bool fits(const Json& value, IntFormat format) {
  struct Range {
    std::int64_t low;
    std::uint64_t high;
  };
  Range range{};
  switch (format) {
    case IntFormat::none: return true;
    case IntFormat::int8: range = {INT8_MIN, INT8_MAX}; break;
    case IntFormat::int16: range = {INT16_MIN, INT16_MAX}; break;
    case IntFormat::int32: range = {INT32_MIN, INT32_MAX}; break;
    case IntFormat::int64: range = {INT64_MIN, INT64_MAX}; break;
    case IntFormat::uint8: range = {0, UINT8_MAX}; break;
    case IntFormat::uint16: range = {0, UINT16_MAX}; break;
    case IntFormat::uint32: range = {0, UINT32_MAX}; break;
    case IntFormat::uint64: range = {0, UINT64_MAX}; break;
  }
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= range.high;
  std::int64_t number = value.get<std::int64_t>();
  if (number < 0) return number >= range.low;
  return static_cast<std::uint64_t>(number) <= range.high;
}

struct Failure {
  std::string message;
  std::vector<std::string> path;  // innermost first
};

/// One read: the walk over a value, and the failure it stopped at. `In` is `const Json` to copy
/// from the input or `Json` to move out of it.
class Reader {
 public:
  Failure failure;

  template <class In>
  bool read(const Node& node, In& in, Json& out) {
    const Node* n = &node;
    for (;;) {
      if (n->nullable && in.is_null()) {
        out = nullptr;
        return true;
      }
      if (!n->alias) break;
      n = n->alias;
    }
    if (n->any) {
      take_into(out, in);
      return true;
    }
    std::uint8_t kind = kind_of(in);
    if (n->kinds && !(n->kinds & kind) && !(kind == integer_bit && (n->kinds & number_bit)))
      return fail("expected " + kinds_text(n->kinds) + ", found " + kinds_text(kind));
    if (n->const_value && in != *n->const_value)
      return fail("expected " + preview(*n->const_value) + ", found " + preview(in));
    if (!n->enum_values.empty() && !is_listed(n->enum_values, in))
      return fail("unknown variant " + preview(in) + ", expected one of " + listing(n->enum_values));

    if (kind == object_bit) {
      if (n->opaque) {
        take_into(out, in);
        return true;
      }
      if (!read_object_into(*n, in, out)) return false;
      if (n->meta_last) meta_to_end(out);
      return true;
    }
    if (!n->all_of.empty() || !n->any_of.empty()) return read_composed(*n, std::as_const(in), out);

    switch (kind) {
      case integer_bit:
        if (!fits(in, n->int_format))
          return fail("integer " + in.dump() + " out of range for " + std::string(format_name(n->int_format)));
        if (!in_bounds(*n, in)) return false;
        if (n->double_format)
          out = in.template get<double>();
        else
          out = in;
        return true;
      case number_bit:
        if (!in_bounds(*n, in)) return false;
        out = in;
        return true;
      case array_bit: return read_array(*n, in, out);
      default: take_into(out, in); return true;
    }
  }

 private:
  /// Object levels open in this read: the index of the next stash.
  std::size_t depth_ = 0;

  /// A stash that grew past this for one large object is not kept for the small ones after it.
  static constexpr std::size_t max_kept_members = 64;

  /// Holds the members of an input object while they are read into the object that took over its
  /// storage; one per level, kept per thread so that their room is reused from read to read.
  class Stash {
   public:
    explicit Stash(Reader& reader) : reader_(reader), members_(level(reader.depth_++)) {}
    ~Stash() {
      // What is left: moved-from values and the members that no field declares.
      auto& fields = members_.get_ref<Json::object_t&>();
      if (fields.capacity() > max_kept_members) {
        fields = Json::object_t();
      } else {
        fields.clear();
      }
      --reader_.depth_;
    }
    Stash(const Stash&) = delete;
    Stash& operator=(const Stash&) = delete;

    Json& members() { return members_; }

   private:
    static Json& level(std::size_t depth) {
      thread_local std::deque<Json> stashes;  // a deque: a new level never moves the open ones
      while (stashes.size() <= depth) stashes.emplace_back(Json::object());
      return stashes[depth];
    }

    Reader& reader_;
    Json& members_;
  };

  /// Reads the object `in` into `out`. An input that may be moved from lends `out` its own storage:
  /// reading reorders, drops and adds members, but seldom changes how many there are, so the output
  /// needs no allocation of its own and the input none to free.
  template <class In>
  bool read_object_into(const Node& n, In& in, Json& out) {
    if constexpr (std::is_const_v<In>) {
      out = Json::object();
      return read_object(n, in, out);
    } else {
      Stash stash(*this);
      stash.members().template get_ref<Json::object_t&>().swap(in.template get_ref<Json::object_t&>());
      take_into(out, in);
      return read_object(n, stash.members(), out);
    }
  }

  bool fail(std::string message) {
    failure.message = std::move(message);
    failure.path.clear();
    return false;
  }

  bool at(std::string segment) {
    failure.path.push_back(std::move(segment));
    return false;
  }

  /// Copies `in` into `out`, or moves it when `in` may be moved from: then the two trade places
  /// (the library's move assignment would make a temporary), and the input keeps what `out` held,
  /// to be freed with it.
  template <class In>
  static void take_into(Json& out, In& in) {
    if constexpr (std::is_const_v<In>)
      out = in;
    else
      out.swap(in);
  }

  static bool is_listed(const std::vector<Json>& values, const Json& value) {
    for (const auto& candidate : values)
      if (candidate == value) return true;
    return false;
  }

  static std::string listing(const std::vector<Json>& values) {
    std::string text;
    for (const auto& value : values) {
      if (!text.empty()) text += ", ";
      text += preview(value);
    }
    return text;
  }

  bool in_bounds(const Node& n, const Json& in) {
    double number = in.get<double>();
    if (n.minimum && number < *n.minimum)
      return fail("number " + in.dump() + " is below the minimum " + Json(*n.minimum).dump());
    if (n.maximum && number > *n.maximum)
      return fail("number " + in.dump() + " is above the maximum " + Json(*n.maximum).dump());
    return true;
  }

  static std::string no_variant(const Node& n) {
    return n.name.empty() ? "did not match any variant" : "did not match any variant of `" + n.name + "`";
  }

  /// Unions and intersections of values that are not objects (strings, arrays, numbers).
  bool read_composed(const Node& n, const Json& in, Json& out) {
    for (const Node* part : n.all_of)
      if (!read(*part, in, out)) return false;
    if (n.any_of.empty()) return true;
    for (const Node* branch : n.any_of)
      if (read(*branch, in, out)) return true;
    return fail(no_variant(n));
  }

  template <class In>
  bool read_array(const Node& n, In& in, Json& out) {
    if (!n.items) {
      take_into(out, in);
      return true;
    }
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(in.size());
    std::size_t index = 0;
    for (auto& item : in) {
      Json value;
      if (read(*n.items, item, value))
        items.push_back(std::move(value));
      else if (!n.skip_invalid_items)
        return at("[" + std::to_string(index) + "]");
      ++index;
    }
    return true;
  }

  static bool declares(const Node& n, const std::string& key) {
    for (const auto& property : n.properties)
      if (property.name == key) return true;
    return false;
  }

  /// Reads the object `in` as `node` into `out`, which other parts of a composed type share.
  template <class In>
  bool read_object(const Node& node, In& in, Json& out) {
    const Node* n = &node;
    while (n->alias) n = n->alias;
    if (n->kinds && !(n->kinds & object_bit)) return fail("expected " + kinds_text(n->kinds) + ", found object");
    if (n->not_schema) {
      Json probe;
      if (read(*n->not_schema, std::as_const(in), probe)) return fail(no_variant(*n));
    }
    auto& fields = out.get_ref<Json::object_t&>();
    if (n->opaque) {
      json::MemberIndex index;
      for (auto it = in.begin(); it != in.end(); ++it) keep(fields, index, it.key(), it.value());
      return true;
    }
    if (!read_properties(*n, in, fields)) return false;
    if (n->extra != Extra::drop && !read_extra(*n, in, fields)) return false;
    for (const Node* part : n->all_of)
      if (!read_object(*part, in, out)) return false;
    if (!n->tagged.empty()) return read_tagged(*n, in, out);
    if (!n->any_of.empty()) return read_untagged(*n, in, out);
    return true;
  }

  /// A key that no other part has written keeps its value as it is. `index` covers `fields`.
  template <class Value>
  static void keep(Json::object_t& fields, json::MemberIndex& index, const std::string& key, Value& value) {
    if (index.find(fields, key) != json::MemberIndex::npos) return;
    take_into(fields.emplace_back(key, nullptr).second, value);
    index.appended(fields);
  }

  /// The declared fields, in schema order: read, defaulted, or fallen back as each property says.
  template <class In>
  bool read_properties(const Node& n, In& in, Json::object_t& fields) {
    // Into an object that no other part has written yet, declared names go in without a search.
    const bool fresh = fields.empty();
    if (fresh) fields.reserve(n.properties.size() + 2);
    auto slot = [&](const std::string& name) -> Json& {
      if (fresh) return fields.emplace_back(name, nullptr).second;
      return fields[name];
    };
    // Inputs mostly list their fields in the schema's order: the member after the last one found
    // is tried before a search.
    auto& members =
        in.template get_ref<std::conditional_t<std::is_const_v<In>, const Json::object_t&, Json::object_t&>>();
    std::size_t next = 0;
    for (const Property& property : n.properties) {
      auto it = members.begin() + static_cast<std::ptrdiff_t>(next);
      if (next == members.size() || it->first != property.name) {
        it = std::ranges::find(members, property.name, &Json::object_t::value_type::first);
      }
      if (it == members.end()) {
        if (property.required) return fail("missing field `" + property.name + "`");
        if (property.default_value) slot(property.name) = *property.default_value;
        continue;
      }
      next = static_cast<std::size_t>(it - members.begin()) + 1;
      auto& value = it->second;
      if (property.nullable && value.is_null()) {
        if (property.keeps_null) slot(property.name) = nullptr;
        continue;
      }
      Json field;
      if (read(*property.schema, value, field)) {
        slot(property.name).swap(field);  // what the slot held goes with `field`
        continue;
      }
      if (!property.default_on_error) return at(property.name);
      // The field falls back: to its default, or to nothing; a required list to an empty one.
      if (property.default_value)
        slot(property.name) = *property.default_value;
      else if (property.required && (property.schema->kinds & array_bit))
        slot(property.name) = Json::array();
      else if (property.required)
        return at(property.name);
    }
    return true;
  }

  /// The keys that `n` does not declare: kept whole, or read through its schema for extra keys.
  template <class In>
  bool read_extra(const Node& n, In& in, Json::object_t& fields) {
    json::MemberIndex index;
    for (auto it = in.begin(); it != in.end(); ++it) {
      const std::string& key = it.key();
      if (declares(n, key)) continue;
      if (n.extra == Extra::keep) {
        keep(fields, index, key, it.value());
        continue;
      }
      Json value;
      if (!read(*n.extra_schema, it.value(), value)) return at(key);
      if (const std::size_t written = index.find(fields, key); written != json::MemberIndex::npos) {
        static_cast<json::MemberIndex::Members&>(fields)[written].second = std::move(value);
      } else {
        fields.emplace_back(key, std::move(value));
        index.appended(fields);
      }
    }
    return true;
  }

  /// A tagged union: the tag's value names the one branch to read.
  template <class In>
  bool read_tagged(const Node& n, In& in, Json& out) {
    auto it = in.find(n.tag);
    if (it == in.end()) return fail("missing field `" + n.tag + "`");
    if (!it->is_string()) {
      fail("expected string, found " + kinds_text(kind_of(*it)));
      return at(n.tag);
    }
    const auto& tag = it->template get_ref<const std::string&>();
    const Node* branch = nullptr;
    for (const auto& [value, candidate] : n.tagged)
      if (value == tag) branch = candidate;
    if (!branch) {
      std::string expected;
      for (const auto& [value, candidate] : n.tagged) expected += (expected.empty() ? "`" : ", `") + value + "`";
      fail("unknown variant `" + tag + "`, expected one of " + expected);
      return at(n.tag);
    }
    return read_object(*branch, in, out);
  }

  /// An untagged union: the first branch that reads wins; a failed one leaves no fields behind.
  template <class In>
  bool read_untagged(const Node& n, In& in, Json& out) {
    auto& fields = out.get_ref<Json::object_t&>();
    std::size_t mark = fields.size();
    for (const Node* branch : n.any_of) {
      // Branches are tried on a copy-only view: a failed branch must leave the input whole.
      if (read_object(*branch, std::as_const(in), out)) return true;
      while (fields.size() > mark) fields.pop_back();
    }
    return fail(no_variant(n));
  }

  /// A composed type writes its own `_meta` after the fields of its parts.
  static void meta_to_end(Json& out) {
    auto& fields = out.get_ref<Json::object_t&>();
    if (fields.size() < 2 || fields.back().first == "_meta") return;
    auto it = fields.find("_meta");
    if (it == fields.end()) return;
    Json meta = std::move(it->second);
    fields.erase(it);
    fields.emplace("_meta", std::move(meta));
  }
};

std::string render(const Failure& failure) {
  if (failure.path.empty()) return failure.message;
  std::string path;
  for (auto it = failure.path.rbegin(); it != failure.path.rend(); ++it) {
    if (!path.empty() && !it->starts_with("[")) path += '.';
    path += *it;
  }
  return failure.message + " at " + path;
}

template <class In>
core::Result<Json> read_with(const Node& node, In& in) {
  Reader reader;
  Json out;
  if (!reader.read(node, in, out)) return core::fail(render(reader.failure));
  return out;
}

}  // namespace

core::Result<Json> read_node(const Node& node, const Json& in) { return read_with(node, in); }

core::Result<Json> read_node(const Node& node, Json&& in) { return read_with(node, in); }

}  // namespace teskel::acp::schema_detail
