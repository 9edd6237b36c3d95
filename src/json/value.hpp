// The JSON value of this program: nlohmann's, members kept in the order they were written, and
// the nodes of its trees from the per-thread lists of json/node_pool.hpp.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/node_pool.hpp"

namespace teskel::json {

using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, JsonNodeAllocator>;

}  // namespace teskel::json
