// The JSON node pool's slow path: opening a thread's lists, and handing them back when it ends.
#include "json/node_pool.hpp"

namespace teskel::json::node_pool {

namespace {

/// Frees the blocks of the thread's lists when the thread ends; later frees on it go straight to
/// the general allocator.
struct ListsRelease {
  ListsRelease() = default;
  ListsRelease(const ListsRelease&) = delete;
  ListsRelease& operator=(const ListsRelease&) = delete;
  ~ListsRelease() {
    lists.state = ListsState::closed;
    for (std::size_t size_class = 0; size_class != size_classes; ++size_class) {
      while (FreeBlock* block = lists.head[size_class]) {
        TESKEL_UNPOISON_POOLED(block, class_bytes(size_class));
        lists.head[size_class] = block->next;
        ::operator delete(block);
      }
      lists.count[size_class] = 0;
    }
  }
};

}  // namespace

void free_to_unopened_lists(void* memory, std::size_t size_class) noexcept {
  if (lists.state == ListsState::unarranged) {
    thread_local ListsRelease release;
    (void)release;  // its construction arranges its destruction at the thread's exit
    lists.state = ListsState::open;
  }
  if (lists.state == ListsState::closed) return ::operator delete(memory);
  keep(memory, size_class);
}

}  // namespace teskel::json::node_pool
