#include "json/node_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "json/value.hpp"

namespace teskel::json {
namespace {

Json small_tree(int seed) {
  Json tree = Json::object();
  tree["name"] = "a string longer than the short string room";
  tree["items"] = Json::array({seed, "x", Json::object({{"k", true}})});
  return tree;
}

TEST(JsonNodePool, AFreedBlockServesTheNextOfItsSizeOnly) {
  void* const block = allocate_json_node(40);
  free_json_node(block, 40);
#if defined(TESKEL_ADDRESS_SANITIZER)
  EXPECT_TRUE(__asan_address_is_poisoned(block));  // a use after free is still caught
#endif
  void* const other_size = allocate_json_node(100);
  EXPECT_NE(other_size, block);
  void* const same_class = allocate_json_node(33);  // 33 and 40 bytes round up to the same block
  EXPECT_EQ(same_class, block);
  free_json_node(same_class, 33);
  free_json_node(other_size, 100);

  // Past the largest pooled size, and for nothing at all, blocks come from the general allocator.
  for (const std::size_t bytes : {std::size_t{0}, node_pool::largest_pooled + 1, std::size_t{1} << 20}) {
    void* const large = allocate_json_node(bytes);
    ASSERT_NE(large, nullptr);
    free_json_node(large, bytes);
  }
}

TEST(JsonNodePool, TreesFreedOnAnotherThreadStayWhole) {
  // Built on one thread, freed on another: the freeing thread keeps up to a list's worth of the
  // blocks and hands the rest back. Whatever either side keeps must stay intact.
  for (int round = 0; round < 3; ++round) {
    std::vector<Json> trees;
    std::thread builder([&] {
      for (int k = 0; k < 2000; ++k) trees.push_back(small_tree(k));
    });
    builder.join();
    std::thread freer([&] { trees.clear(); });
    freer.join();
    const Json again = small_tree(round);
    EXPECT_EQ(again["items"][0], round);
    EXPECT_EQ(again["name"], "a string longer than the short string room");
  }
}

TEST(JsonNodePool, ATreeFreedAfterItsThreadHandedTheListsBackIsFreedWhole) {
  // A thread-local tree set up before the thread's first pooled block outlives the thread's lists
  // at its exit: its blocks then go straight back to the general allocator (the sanitizer build
  // reports any block lost or freed twice).
  std::thread worker([] {
    thread_local Json kept;
    Json warm = small_tree(0);  // the lists now exist and take blocks back
    warm = nullptr;
    kept = small_tree(1);
  });
  worker.join();
}

}  // namespace
}  // namespace teskel::json
