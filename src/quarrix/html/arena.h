// The memory one parsed tree lives in. The parser allocates through it;
// the whole tree is given back at once when the arena goes, so a tree of any
// shape is freed without a walk, and one parse can take no more than its cap.
// Internal to the document implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brindell::quarrix::html {

class ParseArena {
 public:
  // cap: the most bytes the arena takes from the system.
  explicit ParseArena(std::size_t cap);
  ~ParseArena();
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  // A block of at least n bytes aligned for any type, or nullptr when it
  // would take the arena past its cap.
  void* Allocate(std::size_t n);
  // Returns p, a block from Allocate (or nullptr), for reuse.
  void Free(void* p);

  // The bytes taken from the system so far.
  std::size_t reserved() const { return reserved_; }

 private:
  struct LargeBlock;
  static constexpr int kClasses = 22;

  void* NewSlab(std::uint32_t size_class);
  void* AllocateLarge(std::size_t n);

  std::size_t cap_;
  std::size_t reserved_ = 0;
  std::vector<void*> chunks_;
  char* chunk_next_ = nullptr;  // the next free slab of the newest chunk
  char* chunk_end_ = nullptr;
  void* free_[kClasses] = {};
  char* bump_[kClasses] = {};
  char* bump_end_[kClasses] = {};
  LargeBlock* large_ = nullptr;
};

}  // namespace brindell::quarrix::html
