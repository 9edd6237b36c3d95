// The member index and its keyed hash: look-ups agree with a search at every width.
#include "json/member_index.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/keyed_hash.hpp"

namespace teskel::json {
namespace {

TEST(KeyedHash, IsSipHash24) {
  // The reference vectors of SipHash-2-4: key 00..0f, messages 00, 01, ... of each length.
  std::string message;
  for (int i = 0; i < 64; ++i) message += static_cast<char>(i);
  const std::uint64_t key0 = 0x0706050403020100ULL;
  const std::uint64_t key1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(core::siphash24(message.substr(0, 0), key0, key1), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(core::siphash24(message.substr(0, 8), key0, key1), 0x93f5f5799a932462ULL);
  EXPECT_EQ(core::siphash24(message.substr(0, 15), key0, key1), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(core::siphash24(message.substr(0, 63), key0, key1), 0x958a324ceb064572ULL);
  EXPECT_EQ(core::keyed_hash("a"), core::keyed_hash(std::string("a")));
}

TEST(MemberIndex, FindsWhatASearchFindsAtEveryWidth) {
  // Past the handful of searched members, through each growth of the table.
  Json object = Json::object();
  auto& members = static_cast<MemberIndex::Members&>(object.get_ref<Json::object_t&>());
  MemberIndex index;
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_EQ(index.find(members, key), MemberIndex::npos) << key;
    members.emplace_back(key, i);
    index.appended(members);
    ASSERT_EQ(index.find(members, key), static_cast<std::size_t>(i)) << key;
    ASSERT_EQ(index.find(members, "k0"), 0U);
    ASSERT_EQ(index.find(members, "k" + std::to_string(i / 2)), static_cast<std::size_t>(i / 2));
  }
  EXPECT_EQ(index.find(members, ""), MemberIndex::npos);
  EXPECT_EQ(index.find(members, "k3000"), MemberIndex::npos);
}

}  // namespace
}  // namespace teskel::json
