// Tables behind the full Unicode lower-case mapping (generated into unicode_lower_data.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace teskel::core::unicode_data {

struct LowerPair {
  std::uint32_t from;
  std::uint32_t to;
};
struct LowerSpecial {
  std::uint32_t from;
  std::uint32_t length;
  std::uint32_t to[3];
};
struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

extern const LowerPair lower_simple_map[];  // sorted by `from`
extern const std::size_t lower_simple_count;
extern const LowerSpecial lower_special_map[];  // unconditional mappings to several code points
extern const std::size_t lower_special_count;
extern const CodeRange case_ignorable_ranges[];  // sorted, disjoint
extern const std::size_t case_ignorable_count;
extern const CodeRange cased_ranges[];  // Cased code points that are not Case_Ignorable
extern const std::size_t cased_count;

}  // namespace teskel::core::unicode_data
