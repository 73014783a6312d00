/*
 * Serves a parse's memory from size-classed slabs, with a separate allocation for each block over
 * 16 KiB. Allocate tries the class's freed blocks, then the unused part of its current slab, then
 * a new slab. Free reads the header at the 64 KiB boundary below a block, so slabs and large
 * allocations must start on such a boundary. Freed small blocks stay reserved for reuse until the
 * destructor runs; large ones go back to the system at once. Nothing here locks, so an arena must
 * not be used from two threads at once.
 */
#include "quarrix/html/arena.h"

#include <bit>
#include <cstdlib>
#include <new>

namespace brindell::quarrix::html {

namespace {

// Blocks of one size class share a slab; a block finds its slab's header by
// rounding its address down, so the parser's frees need no size.
constexpr std::size_t kSlabBytes = 64u << 10;
// One chunk holds 16 slabs.
constexpr std::size_t kChunkBytes = 1u << 20;
// Sixteen bytes, though the header needs four, so that the blocks after it stay 16-byte aligned.
constexpr std::size_t kSlabHeaderBytes = 16;
constexpr std::size_t kLargestClassBytes = 16u << 10;
constexpr std::uint32_t kLargeClass = 0xffffffffu;

struct SlabHeader {
  std::uint32_t size_class;
};

// Classes 0..15 step by 16 bytes up to 256; 16..21 are 512 to 16 KiB.
std::uint32_t ClassOf(std::size_t n) {
  // Rounds up: 17 bytes give class 1 (32 bytes), 257 give class 16 (512) and 513 give class 17
  // (1024). n must not be 0, which would wrap below class 0.
  if (n <= 256) return static_cast<std::uint32_t>((n + 15) / 16 - 1);
  return static_cast<std::uint32_t>(16 + std::bit_width(n - 1) - 9);
}

std::size_t ClassBytes(std::uint32_t size_class) {
  if (size_class < 16) return (size_class + 1) * 16;
  return std::size_t{512} << (size_class - 16);
}

// Works for a large block too, because its pointer lies just past the header, inside the first 64
// KiB.
SlabHeader* HeaderOf(void* p) {
  return reinterpret_cast<SlabHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
}

}  // namespace

// A block past the largest class: its own aligned allocation, with a header
// at its start that slab headers share the first field with.
struct alignas(16) ParseArena::LargeBlock {
  // Must stay the first field: Free reads it through a SlabHeader before it knows which kind of
  // block it has.
  std::uint32_t size_class = kLargeClass;
  std::size_t bytes = 0;
  LargeBlock* prev = nullptr;
  LargeBlock* next = nullptr;
};

ParseArena::ParseArena(std::size_t cap) : cap_(cap) {}

ParseArena::~ParseArena() {
  for (void* c : chunks_) std::free(c);
  while (large_ != nullptr) {
    LargeBlock* next = large_->next;
    std::free(large_);
    large_ = next;
  }
}

void* ParseArena::NewSlab(std::uint32_t size_class) {
  // Both pointers start out null, so the first call also takes a chunk.
  if (chunk_next_ == chunk_end_) {
    if (reserved_ + kChunkBytes > cap_) return nullptr;
    void* chunk = std::aligned_alloc(kSlabBytes, kChunkBytes);
    if (chunk == nullptr) return nullptr;
    chunks_.push_back(chunk);
    reserved_ += kChunkBytes;
    chunk_next_ = static_cast<char*>(chunk);
    chunk_end_ = chunk_next_ + kChunkBytes;
  }
  char* slab = chunk_next_;
  chunk_next_ += kSlabBytes;
  reinterpret_cast<SlabHeader*>(slab)->size_class = size_class;
  bump_[size_class] = slab + kSlabHeaderBytes;
  bump_end_[size_class] = slab + kSlabBytes;
  return slab;
}

void* ParseArena::AllocateLarge(std::size_t n) {
  // Rounded up to whole 64 KiB units, as aligned_alloc wants a multiple of the alignment: 20,000
  // bytes plus the header take 65,536.
  const std::size_t bytes = (n + sizeof(LargeBlock) + kSlabBytes - 1) / kSlabBytes * kSlabBytes;
  // A sum that wrapped around comes out smaller than n and is refused before the cap is tested.
  if (bytes < n || reserved_ + bytes > cap_) return nullptr;
  void* raw = std::aligned_alloc(kSlabBytes, bytes);
  if (raw == nullptr) return nullptr;
  auto* block = new (raw) LargeBlock;
  block->bytes = bytes;
  block->next = large_;
  if (large_ != nullptr) large_->prev = block;
  large_ = block;
  reserved_ += bytes;
  return reinterpret_cast<char*>(block) + sizeof(LargeBlock);
}

void* ParseArena::Allocate(std::size_t n) {
  if (n == 0) n = 1;
  if (n > kLargestClassBytes) return AllocateLarge(n);
  const std::uint32_t c = ClassOf(n);
  if (void* p = free_[c]) {
    // A free block's first bytes hold the link to the next one; even the smallest class, 16 bytes,
    // has room for it.
    free_[c] = *static_cast<void**>(p);
    return p;
  }
  const std::size_t size = ClassBytes(c);
  // A slab's tail too short for a block is left unused: a slab of the 16 KiB class holds three
  // blocks, not four, because of the header.
  if (bump_[c] == nullptr || bump_[c] + size > bump_end_[c]) {
    if (NewSlab(c) == nullptr) return nullptr;
  }
  void* p = bump_[c];
  bump_[c] += size;
  return p;
}

void ParseArena::Free(void* p) {
  if (p == nullptr) return;
  SlabHeader* header = HeaderOf(p);
  if (header->size_class == kLargeClass) {
    auto* block = reinterpret_cast<LargeBlock*>(header);
    if (block->prev != nullptr) block->prev->next = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    if (large_ == block) large_ = block->next;
    // Giving the bytes back to the count makes room under the cap for later allocations.
    reserved_ -= block->bytes;
    std::free(block);
    return;
  }
  *static_cast<void**>(p) = free_[header->size_class];
  // The block becomes the head of its class's list, so the last one freed is the first reused.
  free_[header->size_class] = p;
}

}  // namespace brindell::quarrix::html
