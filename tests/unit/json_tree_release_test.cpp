#include "json/tree_release.hpp"

#include <gtest/gtest.h>

namespace teskel::json {
namespace {

/// An array nested `depth` levels deep, an object with a string at the bottom.
Json nested(std::size_t depth) {
  Json value = Json::object();
  value["text"] = std::string(100, 'x');
  for (std::size_t level = 0; level < depth; ++level) {
    Json object = Json::object();
    object["k"] = std::move(value);
    Json array = Json::array();
    array.push_back(std::move(object));
    array.push_back(1);
    value = std::move(array);
  }
  return value;
}

TEST(ReleaseJsonTree, LeavesAnEmptyContainerAtAnyDepth) {
  // Deeper than the bound, the rest is left to the library's destructor, which must still free it
  // (the leak checker of the sanitizer build sees what is not).
  for (const std::size_t depth : {0, 3, 200, 5000}) {
    Json value = nested(depth);
    const bool was_array = value.is_array();
    release_json_tree(value);
    EXPECT_EQ(value, was_array ? Json::array() : Json::object()) << depth;
  }
  Json leaf = "text";
  release_json_tree(leaf);
  EXPECT_EQ(leaf.dump(), R"("text")");
}

}  // namespace
}  // namespace teskel::json
