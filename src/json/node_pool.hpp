// Memory for the nodes of JSON trees: blocks kept on free lists of their thread once freed.
//
// A relayed update is read into a tree of a few dozen small blocks (a value's string, an object's
// member array, an array's items) that are all freed a moment later, and the next update asks for
// the same sizes again. Taking them from a list of the thread's freed blocks costs a few
// instructions and keeps the general allocator's slower paths out of the relay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

// Freed blocks are poisoned under the address sanitizer, so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define TESKEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESKEL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(TESKEL_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define TESKEL_POISON_POOLED(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define TESKEL_UNPOISON_POOLED(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define TESKEL_POISON_POOLED(block, bytes) ((void)(block), (void)(bytes))
#define TESKEL_UNPOISON_POOLED(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace teskel::json {

namespace node_pool {

/// Block sizes are rounded up to this step; it is also the alignment every block has.
inline constexpr std::size_t step = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
/// Larger blocks (long arrays, objects of many members) come from the general allocator.
inline constexpr std::size_t largest_pooled = 512;
inline constexpr std::size_t size_classes = largest_pooled / step;
/// What one list may hold, in bytes: a thread keeps at most 512 KiB of freed blocks.
inline constexpr std::size_t list_bytes = 16 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

/// Whether a thread's lists take freed blocks: not before their release at the thread's exit is
/// arranged, and not after it.
enum class ListsState : std::uint8_t { unarranged, open, closed };

/// A thread's lists. Trivially destructible on purpose: a tree that other thread-local storage
/// still holds may be freed after the lists were handed back at the thread's exit.
struct Lists {
  std::array<FreeBlock*, size_classes> head;
  std::array<std::uint16_t, size_classes> count;
  ListsState state;
};

inline thread_local constinit Lists lists{};

/// The class of a block of `bytes` (1 to `largest_pooled`).
constexpr std::size_t class_of(std::size_t bytes) noexcept { return (bytes - 1) / step; }
constexpr std::size_t class_bytes(std::size_t size_class) noexcept { return (size_class + 1) * step; }
constexpr std::size_t list_capacity(std::size_t size_class) noexcept { return list_bytes / class_bytes(size_class); }

/// Frees a block of the class on a thread whose lists do not take it yet or any more: arranges
/// their release at the thread's exit on first use, then keeps the block unless they were released.
void free_to_unopened_lists(void* memory, std::size_t size_class) noexcept;

/// Puts a block on its list.
inline void keep(void* memory, std::size_t size_class) noexcept {
  auto* const block = static_cast<FreeBlock*>(memory);
  block->next = lists.head[size_class];
  lists.head[size_class] = block;
  ++lists.count[size_class];
  TESKEL_POISON_POOLED(block, class_bytes(size_class));
}

}  // namespace node_pool

/// A block of `bytes` (at least 1), from the calling thread's free list of its size when it has one.
inline void* allocate_json_node(std::size_t bytes) {
  namespace pool = node_pool;
  if (bytes == 0 || bytes > pool::largest_pooled) return ::operator new(bytes);
  const std::size_t size_class = pool::class_of(bytes);
  pool::FreeBlock* const block = pool::lists.head[size_class];
  if (block == nullptr) return ::operator new(pool::class_bytes(size_class));
  TESKEL_UNPOISON_POOLED(block, pool::class_bytes(size_class));
  pool::lists.head[size_class] = block->next;
  --pool::lists.count[size_class];
  return block;
}

/// Frees a block that `allocate_json_node(bytes)` gave, on any thread: onto the calling thread's
/// list of its size unless that list is full.
inline void free_json_node(void* memory, std::size_t bytes) noexcept {
  namespace pool = node_pool;
  if (bytes == 0 || bytes > pool::largest_pooled) return ::operator delete(memory);
  const std::size_t size_class = pool::class_of(bytes);
  if (pool::lists.state != pool::ListsState::open) return pool::free_to_unopened_lists(memory, size_class);
  if (pool::lists.count[size_class] == pool::list_capacity(size_class)) return ::operator delete(memory);
  pool::keep(memory, size_class);
}

/// The allocator of the program's JSON values (see json/value.hpp).
template <class T>
struct JsonNodeAllocator {
  using value_type = T;

  JsonNodeAllocator() noexcept = default;
  template <class U>
  JsonNodeAllocator(const JsonNodeAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= node_pool::step, "pooled blocks have the default new alignment");
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_json_node(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t count) noexcept { free_json_node(memory, count * sizeof(T)); }

  friend bool operator==(const JsonNodeAllocator& /*a*/, const JsonNodeAllocator& /*b*/) noexcept { return true; }
};

}  // namespace teskel::json
