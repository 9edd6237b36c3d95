// The JSON value of this program: nlohmann's, members kept in the order they were written, and
// the nodes of its trees from the per-thread lists of core/json_node_pool.hpp.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_node_pool.hpp"

namespace teskel::core {

using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, JsonNodeAllocator>;

}  // namespace teskel::core
