// Reading an ACP value into a plain one: the schema read, then checked reads of the fields it shaped.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "acp/protocol_error.hpp"
#include "acp/schema_reader.hpp"
#include "core/error.hpp"

namespace teskel::acp::fields {

/// `raw` read through the schema as `type`, then converted by `convert`, which takes the
/// schema-shaped value (`Json&`) and yields the plain value or its failure.
template <class Value, class Convert>
core::Result<Value> read_as(AcpType type, Json&& raw, Convert convert) {
  auto shaped = read_acp(type, std::move(raw));
  if (!shaped) return std::unexpected(std::move(shaped.error()));
  return convert(*shaped);
}

// A value read through the schema has its type's shape already; these reads check it once more,
// so that a reader and the schema that drift apart give an error naming the field, never a JSON
// exception. Each moves what it takes out of `object`.

/// The failure of a field that does not have the shape its type gives it.
core::Error invalid(const char* key);

/// True when `object[key]` is present and not null.
bool present(const Json& object, const char* key);

/// `object[key]` as it is (null when absent).
Json take(Json& object, const char* key);

/// A string that must be present.
core::Result<std::string> text(Json& object, const char* key);

/// A string that may be absent or null.
core::Result<std::optional<std::string>> optional_text(Json& object, const char* key);

/// A boolean; absent or null reads as false.
core::Result<bool> flag(const Json& object, const char* key);

/// A non-negative integer up to T's largest value that may be absent or null. "-0" is 0, as the
/// schema reads it.
template <class T>
core::Result<std::optional<T>> optional_unsigned(const Json& object, const char* key) {
  if (!present(object, key)) return std::optional<T>();
  const Json& value = object[key];
  if (!value.is_number_integer()) return std::unexpected(invalid(key));
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::unexpected(invalid(key));
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<T>::max()) return std::unexpected(invalid(key));
  return std::optional<T>(static_cast<T>(number));
}

}  // namespace teskel::acp::fields
