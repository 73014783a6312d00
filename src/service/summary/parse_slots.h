// The few conversions that may run in process at once. Each one holds its
// upload, an inflater and up to the text bound, so two bombs at once cost
// twice one; a caller past the limit waits for a slot until its request ends
// or the wait runs out, and then fails with kDocumentParseBusy.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace brindell::service::summary {

// In-process conversions at once, and how long one waits for its turn: a
// conversion within the bounds takes a second or two.
inline constexpr int kDocumentParseSlots = 2;
inline constexpr std::chrono::milliseconds kDocumentParseWait{60000};

class documentParseSlots {
 public:
  explicit documentParseSlots(int slots = kDocumentParseSlots) : slots_(slots < 1 ? 1 : slots) {}
  documentParseSlots(const documentParseSlots&) = delete;
  documentParseSlots& operator=(const documentParseSlots&) = delete;

  // A slot held until it goes; move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class documentParseSlots;
    explicit Slot(documentParseSlots* owner) : owner_(owner) {}
    documentParseSlots* owner_;
  };

  // A free slot, waiting up to wait for one: the error of ctx once it ends,
  // a coded kDocumentParseBusy failure once wait has passed.
  base::Result<Slot> Acquire(const base::Context& ctx, std::chrono::milliseconds wait = kDocumentParseWait);
  // Slots in use.
  int Busy() const;
  // Callers waiting for a slot now (the tests wait for them).
  int Waiting() const;

 private:
  // Shared with the wake-up a waiting caller leaves on its request, which
  // may still run after the wait has returned.
  struct State {
    mutable std::mutex mu;  // guards busy and waiting
    std::condition_variable changed;
    int busy = 0;
    int waiting = 0;
  };

  const int slots_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brindell::service::summary
