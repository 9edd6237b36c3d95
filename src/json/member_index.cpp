// An open-addressing table of member positions, at most half full.
#include "json/member_index.hpp"

#include <bit>

#include "core/keyed_hash.hpp"

namespace teskel::json {

// Small objects are scanned in order and no table is built; once they reach `indexed_from`, the
// first lookup builds the table.
std::size_t MemberIndex::find(const Members& members, std::string_view key) {
  if (slots_.empty()) {
    if (members.size() < indexed_from) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return npos;
    }
    rebuild(members);
  }
  const std::size_t mask = slots_.size() - 1;
  // Linear probing from the hash. The table is kept at most half full, so an empty slot always
  // ends a miss.
  for (std::size_t at = core::keyed_hash(key) & mask;; at = (at + 1) & mask) {
    const std::size_t slot = slots_[at];
    // Slots hold position plus one, so 0 marks an empty slot.
    if (slot == 0) return npos;
    if (members[slot - 1].first == key) return slot - 1;
  }
}

void MemberIndex::appended(const Members& members) {
  if (slots_.empty()) return;  // still searched; the first look-up past the handful builds it
  // Rebuilding keeps load at half or below: 5 members give 32 slots, and the 17th appended member
  // (34 > 32) rebuilds to 128.
  if (members.size() * 2 > slots_.size()) {
    rebuild(members);
  } else {
    // Expects the new member already at the end of `members`.
    insert(members, members.size() - 1);
  }
}

void MemberIndex::rebuild(const Members& members) {
  // Sized to four times the member count, rounded up to a power of two so `mask` works.
  slots_.assign(std::bit_ceil(members.size() * 4), 0);
  for (std::size_t i = 0; i < members.size(); ++i) insert(members, i);
}

void MemberIndex::insert(const Members& members, std::size_t position) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = core::keyed_hash(members[position].first) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = position + 1;
}

}  // namespace teskel::json
