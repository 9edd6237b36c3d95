// Strict, declarative reading of JSON records, lists, maps and internally tagged unions.
//
// Rules, the same for every record: keys a record does not declare are ignored whatever their
// value; a declared key may stand only once ("duplicate field `k`"); a required key that is absent
// fails ("missing field `k`", the first absent one in declared order, after the object was read);
// optional keys take their default only when absent; null reads only into std::optional (or a JSON
// value); a record may also be written as an array of its field values in declared order, optional
// ones may be left off the end. Type errors read "invalid type: string \"x\", expected a boolean".
// Read from text, every error ends in " at line L column C" and the first fault in the text wins;
// after the value only white space may follow ("trailing characters").
//
// Declaring a record: give its type a `json_record` function that argument-dependent lookup finds
// (declare it in the type's namespace):
//
//   struct BinaryTarget {
//     std::string archive;
//     std::string cmd;
//     std::vector<std::string> args;
//     std::unordered_map<std::string, std::string> env;
//     std::optional<std::string> sha256;
//   };
//   constexpr auto json_record(std::type_identity<BinaryTarget>) {
//     return json::record<BinaryTarget>("struct BinaryTarget",
//                                       json::required("archive", &BinaryTarget::archive),
//                                       json::required("cmd", &BinaryTarget::cmd),
//                                       json::optional("args", &BinaryTarget::args),
//                                       json::optional("env", &BinaryTarget::env),
//                                       json::optional("sha256", &BinaryTarget::sha256));
//   }
//
//   core::Result<Registry> document = json::read_text<Registry>(bytes);
//
// An absent optional field keeps the value that `T{}` gives it (so `bool replay = true;` in the
// struct is its default), or takes `.default_to(function)`. `.read_with(function)` replaces the
// reader of one field, e.g. `json::read_path_text` for a std::string that reads as "path string".
// Values: std::string ("a string"), bool ("a boolean"), std::filesystem::path ("path string"),
// std::optional<T> (null or T), std::vector<T> ("a sequence"), maps from std::string
// ("a map"; a key that stands twice: the later value wins), json::Json (any value, kept
// as read), declared records, and anything with a `ValueReader` specialisation.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/pull_replay.hpp"
#include "json/pull_source.hpp"
#include "json/pull_text_source.hpp"
#include "json/value.hpp"

namespace teskel::json {

/// How one type reads from a source; specialise it for types that are not declared records.
template <class T>
struct ValueReader;

template <class T>
concept DeclaredRecord = requires {
  json_record(std::type_identity<T>{});
};

/// Types that `read_value` can read without a reader given per field.
template <class T>
concept Readable = DeclaredRecord<T> || requires(Source& source, T& out) {
  ValueReader<T>::read(source, out);
};

/// Reads the next value of `source` into `out`, which must hold a default-constructed value.
template <class T>
core::Status read_value(Source& source, T& out);

/// Reads `text` as exactly one value of type T followed by nothing but white space.
template <class T>
core::Result<T> read_text(std::string_view text) {
  TextSource source(text);
  T value{};
  if (auto read = read_value(source, value); !read) return std::unexpected(std::move(read.error()));
  if (auto end = source.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// ----- record declarations -----

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;

  std::string_view key;
  M T::*member;
  bool required = true;
  M (*fallback)() = nullptr;                      // default of an absent optional field
  core::Status (*reader)(Source&, M&) = nullptr;  // null: read_value<M>

  /// This field read by `function` in place of the reader of its type.
  constexpr Field read_with(core::Status (*function)(Source&, M&)) const {
    Field field = *this;
    field.reader = function;
    return field;
  }
  /// This field optional, taking `function()` when absent.
  constexpr Field default_to(M (*function)()) const {
    Field field = *this;
    field.required = false;
    field.fallback = function;
    return field;
  }
};

/// A field that must be present.
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, true};
}

/// A field that may be absent (or left off the end of the array form).
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, false};
}

template <class T, class... Fields>
struct Record {
  std::string_view expecting;  // "struct Registry": the expected text of type errors
  std::tuple<Fields...> fields;
};

/// A record of type T: its expected-kind text and its fields in declared order.
template <class T, class... Fields>
constexpr Record<T, Fields...> record(std::string_view expecting, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::Record, T> && ...), "every field must be a member of the record");
  return Record<T, Fields...>{expecting, std::tuple<Fields...>(fields...)};
}

// ----- readers of the common types -----

/// Reads a string, with `expecting` as the expected text of a type error.
core::Status read_string_as(Source& source, std::string& out, std::string_view expecting);
/// Reads a string that names a path: the expected text of a type error is "path string".
core::Status read_path_text(Source& source, std::string& out);

template <>
struct ValueReader<std::string> {
  static core::Status read(Source& source, std::string& out) { return read_string_as(source, out, "a string"); }
};

template <>
struct ValueReader<bool> {
  static core::Status read(Source& source, bool& out);
};

template <>
struct ValueReader<std::filesystem::path> {
  static core::Status read(Source& source, std::filesystem::path& out);
};

/// Any JSON value, kept as read; objects keep their members in order, a later duplicate key
/// replacing the earlier value in its place.
template <>
struct ValueReader<Json> {
  static core::Status read(Source& source, Json& out);
};

template <class T>
struct ValueReader<std::optional<T>> {
  static core::Status read(Source& source, std::optional<T>& out) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::null) {
      out.reset();
      return source.read_null();
    }
    return read_value(source, out.emplace());
  }
};

template <class T, class Allocator>
struct ValueReader<std::vector<T, Allocator>> {
  static core::Status read(Source& source, std::vector<T, Allocator>& out) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::array) return std::unexpected(source.invalid_type("a sequence"));
    auto cursor = source.begin_array();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    while (true) {
      auto more = source.next_element(*cursor);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto read = read_value(source, out.emplace_back()); !read) return read;
    }
  }
};

template <class Map>
core::Status read_string_map(Source& source, Map& out) {
  auto kind = source.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::object) return std::unexpected(source.invalid_type("a map"));
  auto cursor = source.begin_object();
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  while (true) {
    auto key = source.next_key(*cursor);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->has_value()) return {};
    std::string name(**key);
    typename Map::mapped_type value{};
    if (auto read = read_value(source, value); !read) return read;
    out.insert_or_assign(std::move(name), std::move(value));
  }
}

template <class V, class Hash, class Equal, class Allocator>
struct ValueReader<std::unordered_map<std::string, V, Hash, Equal, Allocator>> {
  static core::Status read(Source& source, std::unordered_map<std::string, V, Hash, Equal, Allocator>& out) {
    return read_string_map(source, out);
  }
};

template <class V, class Compare, class Allocator>
struct ValueReader<std::map<std::string, V, Compare, Allocator>> {
  static core::Status read(Source& source, std::map<std::string, V, Compare, Allocator>& out) {
    return read_string_map(source, out);
  }
};

// ----- reading records -----

namespace detail {

template <class T, class F>
core::Status read_field(Source& source, T& out, const F& field) {
  auto& slot = out.*(field.member);
  if (field.reader != nullptr) return field.reader(source, slot);
  if constexpr (Readable<typename F::Member>) {
    return read_value(source, slot);
  } else {
    return std::unexpected(source.error("no reader for field `" + std::string(field.key) + "`"));
  }
}

template <class T, class F>
void apply_default(T& out, const F& field) {
  if (field.fallback != nullptr) out.*(field.member) = field.fallback();
}

/// Calls `function(field)` for the field at run-time `index`.
template <class Out, class Tuple, class Function, std::size_t... I>
Out with_field(const Tuple& fields, std::size_t index, Function&& function, std::index_sequence<I...>) {
  Out result{};
  (void)((index == I ? (result = function(std::get<I>(fields)), true) : false) || ...);
  return result;
}

std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);

}  // namespace detail

/// Reads one record as `spec` declares it: an object, or an array of field values.
template <class T, class... Fields>
core::Status read_record(Source& source, T& out, const Record<T, Fields...>& spec) {
  constexpr std::size_t count = sizeof...(Fields);
  const auto each = std::index_sequence_for<Fields...>{};
  out = T{};
  auto kind = source.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == Kind::object) {
    const std::array<std::string_view, count> keys =
        std::apply([](const auto&... field) { return std::array<std::string_view, count>{field.key...}; }, spec.fields);
    std::array<bool, count> seen{};
    auto cursor = source.begin_object();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    while (true) {
      auto key = source.next_key(*cursor);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!key->has_value()) break;
      std::size_t index = 0;
      while (index < count && keys[index] != **key) ++index;
      if (index == count) {
        if (auto skipped = source.skip_value(); !skipped) return skipped;
        continue;
      }
      if (seen[index]) return std::unexpected(source.error(detail::duplicate_field(**key)));
      seen[index] = true;
      auto read = detail::with_field<core::Status>(
          spec.fields, index, [&](const auto& field) { return detail::read_field(source, out, field); }, each);
      if (!read) return read;
    }
    for (std::size_t index = 0; index < count; ++index) {
      if (seen[index]) continue;
      const bool needed = detail::with_field<bool>(
          spec.fields, index, [](const auto& field) { return field.required; }, each);
      if (needed) return std::unexpected(source.error(detail::missing_field(keys[index])));
    }
    for (std::size_t index = 0; index < count; ++index) {
      if (seen[index]) continue;
      detail::with_field<int>(
          spec.fields, index, [&](const auto& field) { return (detail::apply_default(out, field), 0); }, each);
    }
    return {};
  }

  if (*kind == Kind::array) {
    auto cursor = source.begin_array();
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    for (std::size_t index = 0; index < count; ++index) {
      auto more = source.next_element(*cursor);
      if (!more) return std::unexpected(std::move(more.error()));
      core::Status step = detail::with_field<core::Status>(
          spec.fields, index,
          [&](const auto& field) -> core::Status {
            if (*more) return detail::read_field(source, out, field);
            if (field.required) {
              return std::unexpected(source.error(
                  detail::invalid_length(index, std::string(spec.expecting) + " with " + count_elements(count))));
            }
            detail::apply_default(out, field);
            return {};
          },
          each);
      if (!step) return step;
    }
    return source.end_record_array(*cursor, count);
  }

  return std::unexpected(source.invalid_type(spec.expecting));
}

template <class T>
core::Status read_value(Source& source, T& out) {
  if constexpr (DeclaredRecord<T>) {
    return read_record(source, out, json_record(std::type_identity<T>{}));
  } else {
    return ValueReader<T>::read(source, out);
  }
}

// ----- internally tagged unions -----

/// An internally tagged union: the key that names the kind and the kinds' names in order.
struct TagSpec {
  std::string_view tag;        // "type"
  std::string_view expecting;  // "internally tagged enum HostCommand"
  std::span<const std::string_view> names;
};

/// The kind that a tagged value names and its other members (or, for the array form, its
/// elements after the first), recorded to be read as that kind's record.
struct Tagged {
  std::size_t kind = 0;
  Recording rest;
};

/// Reads the next value as a tagged union up to its kind: an object whose tag member (any place,
/// once) names the kind, or an array whose first element does. The name must be a string; in a
/// buffered source an unsigned integer below the number of kinds also selects one by index.
core::Result<Tagged> read_tagged(Source& source, const TagSpec& spec);

/// Reads a kind's name: "unknown variant `x`, expected one of ..." for an unknown one.
core::Result<std::size_t> read_variant_identifier(Source& source, std::span<const std::string_view> names);

/// Reads an internally tagged union into a std::variant whose alternatives are declared records
/// (or have readers), in the order of `spec.names`. Errors after the kind is known carry no position.
template <class Variant>
core::Status read_tagged_union(Source& source, Variant& out, const TagSpec& spec) {
  auto tagged = read_tagged(source, spec);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  ReplaySource rest(tagged->rest);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    core::Status result;
    (void)((tagged->kind == I ? (result = read_value(rest, out.template emplace<I>()), true) : false) || ...);
    return result;
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace teskel::json
