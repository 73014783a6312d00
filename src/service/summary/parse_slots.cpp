#include "service/summary/parse_slots.h"

#include "service/summary/records/parse_error.h"

#include <algorithm>

namespace brindell::service::summary {

documentParseSlots::Slot::~Slot() {
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    --owner_->busy_;
  }
  owner_->freed_.notify_one();
}

base::Result<documentParseSlots::Slot> documentParseSlots::Acquire(const base::Context& ctx,
                                                                   std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A request that ends wakes no one, so the wait looks at it now and then.
  constexpr std::chrono::milliseconds kLook{50};
  std::unique_lock lock(mu_);
  while (busy_ >= slots_) {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      DocumentParseError err;
      err.Code = std::string(kDocumentParseBusy);
      err.Message = "too many documents are being converted at once; try again in a moment";
      return tl::unexpected(err.ToError());
    }
    freed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kLook, deadline - now));
  }
  ++busy_;
  return Slot(this);
}

int documentParseSlots::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

}  // namespace brindell::service::summary
