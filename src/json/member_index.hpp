// Finding an object's members by key without a search through all of them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace teskel::json {

/// An index of the members of one JSON object by key, for code that looks keys up while it adds
/// members (readers that keep a repeated key's first place, merges of several parts): a search per
/// member would make a wide object cost time in the square of its width. Objects of a handful of
/// members are searched, which is faster for them; from `indexed_from` members on, a hash table of
/// positions (keyed_hash) is built once and kept up to date. The index holds positions, not keys,
/// so the members may move as their vector grows; it must see every member appended (`appended`)
/// and no member removed or reordered.
class MemberIndex {
 public:
  using Members = Json::object_t::Container;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t indexed_from = 16;

  /// The position of the member named `key` in `members`, or npos.
  std::size_t find(const Members& members, std::string_view key);

  /// Notes that a member was appended at the end of `members`.
  void appended(const Members& members);

 private:
  void rebuild(const Members& members);
  void insert(const Members& members, std::size_t position);

  std::vector<std::size_t> slots_;  // position + 1 of a member, or 0; a power of two long
};

}  // namespace teskel::json
