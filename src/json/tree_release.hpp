// Freeing a JSON tree from the leaves up.
#pragma once

#include <cstddef>

#include "json/value.hpp"

namespace teskel::json {

/// Empties the containers of `value` from the leaves up, freeing all they hold, so that its own
/// destruction has nothing left to walk. The library's destructor first moves every nested value
/// into a stack on the heap, which keeps trees of any depth safe but costs about a tenth of a
/// relayed update; this frees directly down to `max_depth` levels and leaves deeper ones to it.
void release_json_tree(Json& value, std::size_t max_depth = 256);

}  // namespace teskel::json
