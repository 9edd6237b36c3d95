// Strict, declarative reading of JSON records: the readers of the common types and tagged unions.
#include "json/record_reader.hpp"

#include "json/member_index.hpp"

namespace teskel::json {

namespace detail {

// Message texts shared by record and tagged-union reading; each wraps the key in backticks, so
// duplicate_field("cmd") gives "duplicate field `cmd`".
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
// For example, invalid_length(1, "E") gives "invalid length 1, expected E"; read_record passes the
// count of elements actually present.
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace detail

// Peeks before reading, so a value of the wrong kind fails with invalid_type naming `expecting`
// and nothing is consumed. The text is copied into `out`, so the result no longer depends on the
// view the source returned.
core::Status read_string_as(Source& source, std::string& out, std::string_view expecting) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::string) return std::unexpected(source.invalid_type(expecting));
  auto text = source.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out.assign(*text);
  return {};
}

// Differs from the std::string reader only in the expected text of a type error.
core::Status read_path_text(Source& source, std::string& out) { return read_string_as(source, out, "path string"); }

// Same peek-then-read pattern as read_string_as: anything but a boolean fails with "a boolean"
// before any value is consumed.
core::Status ValueReader<bool>::read(Source& source, bool& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::boolean) return std::unexpected(source.invalid_type("a boolean"));
  auto value = source.read_bool();
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

// Goes through read_path_text so a type error reads "path string"; the path is built only after
// the text was read successfully.
core::Status ValueReader<std::filesystem::path>::read(Source& source, std::filesystem::path& out) {
  std::string text;
  if (auto read = read_path_text(source, text); !read) return read;
  out = std::filesystem::path(std::move(text));
  return {};
}

namespace {

/// Adds a member to an object being built: a key that stands again replaces the value in place.
class ObjectBuilder {
 public:
  // Binds to the object's own member vector, so `object` must already hold an object; read_json
  // assigns Json::object() just before constructing one.
  explicit ObjectBuilder(Json& object) : members_(object.get_ref<Json::object_t&>()) {}

  // A repeated key keeps its first position and takes the later value: {"a":1,"b":2,"a":3} builds
  // a:3, b:2.
  void add(std::string key, Json value) {
    if (const std::size_t seen = index_.find(members_, key); seen != MemberIndex::npos) {
      members_[seen].second = std::move(value);
      return;
    }
    members_.emplace_back(std::move(key), std::move(value));
    // Must follow every emplace_back, so the index stays in step with members_ for the next find.
    index_.appended(members_);
  }

 private:
  MemberIndex::Members& members_;  // the ordered map's own vector: appending skips its linear key search
  MemberIndex index_;
};

// Dispatches on the peeked kind and builds the matching Json value. On failure it returns at once,
// leaving `out` partly filled.
core::Status read_json(Source& source, Json& out) {
  // Recursion is bounded: a text source refuses arrays and objects beyond the depth limit, and a
  // replay holds only what a text source accepted.
  auto kind = source.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    // `out` is set to null first; if read_null then fails, its error is what the caller receives.
    case Kind::null: out = nullptr; return source.read_null();
    case Kind::boolean: {
      auto value = source.read_bool();
      if (!value) return std::unexpected(std::move(value.error()));
      out = *value;
      return {};
    }
    case Kind::number: {
      auto value = source.read_number();
      if (!value) return std::unexpected(std::move(value.error()));
      // Each number type maps to one Json number type, so unsigned, negative and floating values
      // keep their form.
      switch (value->type) {
        case Number::Type::unsigned_integer: out = value->u; break;
        case Number::Type::negative_integer: out = value->i; break;
        case Number::Type::floating: out = value->f; break;
      }
      return {};
    }
    case Kind::string: {
      auto value = source.read_string();
      if (!value) return std::unexpected(std::move(value.error()));
      out = std::string(*value);
      return {};
    }
    case Kind::array: {
      auto cursor = source.begin_array();
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      out = Json::array();
      // Elements are read in place through this reference, one recursive call per element, until
      // next_element yields false at ']'.
      auto& elements = out.get_ref<Json::array_t&>();
      while (true) {
        auto more = source.next_element(*cursor);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto read = read_json(source, elements.emplace_back()); !read) return read;
      }
    }
    case Kind::object: {
      auto cursor = source.begin_object();
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      out = Json::object();
      ObjectBuilder members(out);
      while (true) {
        auto key = source.next_key(*cursor);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!key->has_value()) return {};
        // The key is copied before the value is read, so the name no longer depends on the
        // source's view of the key.
        std::string name(**key);
        Json value;
        if (auto read = read_json(source, value); !read) return read;
        members.add(std::move(name), std::move(value));
      }
    }
  }
  // Reached only for a kind that none of the cases handle.
  return {};
}

}  // namespace

core::Status ValueReader<Json>::read(Source& source, Json& out) { return read_json(source, out); }

// Strings match names exactly and yield the index of the first equal name; an unknown name fails
// with the whole list of expected names.
core::Result<std::size_t> read_variant_identifier(Source& source, std::span<const std::string_view> names) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::string) {
    auto name = source.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) return i;
    }
    return std::unexpected(source.error("unknown variant `" + std::string(*name) + "`, expected " + one_of(names)));
  }
  // Numbers select by index only from a buffered source; a text source is not buffered, so there a
  // number falls through to invalid_type. With names {"a","b"}: 1 selects index 1, 2 fails as
  // "invalid value", and -1 or 1.5 fail as "invalid type".
  if (*kind == Kind::number && source.buffered()) {
    auto number = source.read_number();
    if (!number) return std::unexpected(std::move(number.error()));
    if (number->type != Number::Type::unsigned_integer) {
      return std::unexpected(source.error("invalid type: " + describe(*number) + ", expected variant identifier"));
    }
    if (number->u < names.size()) return static_cast<std::size_t>(number->u);
    return std::unexpected(source.error("invalid value: " + describe(*number) + ", expected variant index 0 <= i < " +
                                        std::to_string(names.size())));
  }
  return std::unexpected(source.invalid_type("variant identifier"));
}

core::Result<Tagged> read_tagged(Source& source, const TagSpec& spec) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  Tagged tagged;

  if (*kind == Kind::object) {
    auto cursor = source.begin_object();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    // Recording opens as an object, so the kind's record later replays as the object without its
    // tag member.
    const std::size_t opened = tagged.rest.open(Token::Type::begin_object);
    bool found = false;
    while (true) {
      auto key = source.next_key(*cursor);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!key->has_value()) break;
      // The tag's value is read at once and never recorded. A second tag fails as a duplicate even
      // if it names the same kind.
      if (**key == spec.tag) {
        if (found) return std::unexpected(source.error(detail::duplicate_field(spec.tag)));
        auto named = read_variant_identifier(source, spec.names);
        if (!named) return std::unexpected(std::move(named.error()));
        tagged.kind = *named;
        found = true;
        continue;
      }
      // The key is pushed right after next_key, while last_string_stable still describes that key,
      // and before its value is recorded.
      tagged.rest.push_text(Token::Type::key, **key, source.last_string_stable());
      if (auto recorded = record_value(source, tagged.rest); !recorded)
        return std::unexpected(std::move(recorded.error()));
    }
    // A missing tag is reported only after every member was read, so a fault in any member is
    // reported first.
    if (!found) return std::unexpected(source.error(detail::missing_field(spec.tag)));
    tagged.rest.close(opened);
    return tagged;
  }

  if (*kind == Kind::array) {
    auto cursor = source.begin_array();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    auto first = source.next_element(*cursor);
    if (!first) return std::unexpected(std::move(first.error()));
    // An empty array has no first element to name the kind, so it fails as if the tag field were
    // missing.
    if (!*first) return std::unexpected(source.error(detail::missing_field(spec.tag)));
    auto named = read_variant_identifier(source, spec.names);
    if (!named) return std::unexpected(std::move(named.error()));
    tagged.kind = *named;
    // Opened only after the identifier was consumed, so the replay holds the elements after the
    // first one.
    const std::size_t opened = tagged.rest.open(Token::Type::begin_array);
    while (true) {
      auto more = source.next_element(*cursor);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto recorded = record_value(source, tagged.rest); !recorded)
        return std::unexpected(std::move(recorded.error()));
    }
    tagged.rest.close(opened);
    return tagged;
  }

  // Anything but an object or an array fails with the union's own expected text.
  return std::unexpected(source.invalid_type(spec.expecting));
}

}  // namespace teskel::json
