#include "service/summary/parse_slots.h"

#include "service/summary/records/parse_error.h"

namespace brindell::service::summary {

documentParseSlots::Slot::~Slot() {
  if (owner_ == nullptr) return;
  State& s = *owner_->state_;
  {
    std::lock_guard lock(s.mu);
    --s.busy;
  }
  s.changed.notify_one();
}

base::Result<documentParseSlots::Slot> documentParseSlots::Acquire(const base::Context& ctx,
                                                                   std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  State& s = *state_;
  auto free = [&] { return s.busy < slots_; };
  std::unique_lock lock(s.mu);
  bool took = free();
  if (!took && !ctx.Done()) {
    // The request's end wakes the wait as a freed slot does. The wake-up
    // takes the lock, so one that comes between the look and the wait is not
    // lost; it is registered unlocked, as it runs at once on an ended request.
    lock.unlock();
    const std::uint64_t id = ctx.OnDone([state = state_] {
      std::lock_guard l(state->mu);
      state->changed.notify_all();
    });
    lock.lock();
    ++s.waiting;
    s.changed.wait_until(lock, deadline, [&] { return free() || ctx.Done(); });
    --s.waiting;
    took = free();
    if (took) ++s.busy;
    lock.unlock();
    if (id != 0) ctx.RemoveCallback(id);
  } else if (took) {
    ++s.busy;
  }
  if (took) return Slot(this);
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  DocumentParseError err;
  err.Code = std::string(kDocumentParseBusy);
  err.Message = "too many documents are being converted at once; try again in a moment";
  return tl::unexpected(err.ToError());
}

int documentParseSlots::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

int documentParseSlots::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

}  // namespace brindell::service::summary
