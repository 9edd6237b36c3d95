// Exact equality of two JSON values: same kinds (unsigned, signed and float numbers apart), same
// member order, doubles equal bit for bit.
#pragma once

#include <bit>
#include <cstdint>

#include "json/value.hpp"

namespace teskel::fuzz {

inline bool same_json(const teskel::json::Json& a, const teskel::json::Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.items().begin(), y = b.items().begin(); x != a.items().end(); ++x, ++y) {
        if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t index = 0; index < a.size(); ++index) {
        if (!same_json(a[index], b[index])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return a == b;
  }
}

}  // namespace teskel::fuzz
