// CloseStack: the undo list of a construction in steps (a composition root,
// a runner that owns a dozen stores). After each step that built something
// needing a close, push its closer; when a later step fails, the stack runs
// the closers newest first, so each part closes before the parts it was
// built on. Once the whole stands, Release hands the parts to their owner
// and the stack closes nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace brindell::base {

class CloseStack {
 public:
  using Closer = std::function<void()>;

  CloseStack() = default;
  // Unwinds whatever is still held: returning early from a failed step is enough.
  ~CloseStack() { Unwind(); }
  CloseStack(const CloseStack&) = delete;
  CloseStack& operator=(const CloseStack&) = delete;
  // Takes over other's closers; other holds none afterwards.
  CloseStack(CloseStack&& other) noexcept : closers_(std::exchange(other.closers_, {})) {}
  // Unwinds this stack's own closers, then takes over other's.
  CloseStack& operator=(CloseStack&& other) noexcept {
    if (this != &other) {
      Unwind();
      closers_ = std::exchange(other.closers_, {});
    }
    return *this;
  }

  // Holds closer until the stack unwinds or is released; an empty one is ignored.
  // A closer must not throw.
  void Push(Closer closer) {
    if (closer) closers_.push_back(std::move(closer));
  }

  // Runs every held closer once, newest first, and leaves the stack empty.
  // Each is taken off before it runs, so a closer that pushes another gets
  // it run next.
  void Unwind() noexcept {
    while (!closers_.empty()) {
      Closer closer = std::move(closers_.back());
      closers_.pop_back();
      closer();
    }
  }

  // Drops the held closers without running them: what they would have closed
  // now belongs to whoever the construction handed it to.
  void Release() noexcept { closers_.clear(); }

  bool empty() const { return closers_.empty(); }
  std::size_t size() const { return closers_.size(); }

 private:
  std::vector<Closer> closers_;  // oldest first
};

}  // namespace brindell::base
