// What the harnesses check beyond "no crash": a failed check aborts, so the fuzzer keeps the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace teskel::fuzz {

/// Stops the run with `what` when `condition` does not hold.
inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

/// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// True when `text` holds a NUL byte. No JSON text does (outside strings it is no white space,
/// inside them an unescaped control character), but nlohmann's lexer takes a NUL outside a string
/// for the end of the input and reads "1\0x" as 1, so the comparisons with it set such texts apart.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

/// True when `text` is exactly one JSON value (no comments), as nlohmann's parser reads it.
inline bool is_json_text(std::string_view text) { return !has_nul(text) && nlohmann::json::accept(text); }

/// `read(text)` through one of the record readers, checked to accept nothing but JSON text.
template <class Read>
auto read_record_text(std::string_view text, Read&& read) {
  auto result = read(text);
  if (result) require(is_json_text(text), "a record reader accepted text that is not JSON");
  return result;
}

/// The deepest nesting of arrays and objects in `value` (a scalar is 0); iterative, because the
/// values nlohmann accepts may nest deeper than the stack allows recursing.
inline std::size_t nesting_depth(const teskel::json::Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const teskel::json::Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace teskel::fuzz
