/*
 * Converts events to and from log lines, holds the process-wide recorder and makes request ids.
 * The getter and the setter reach the recorder's slot under one mutex, and the slot never holds
 * null, so callers can use the result unchecked.
 */
#include "service/modelstats/event.h"

#include "base/crypto.h"
#include "base/text/record_json.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace brindell::service::modelstats {

std::string EncodeEvent(const Event& event) { return base::EncodeJSON(base::RecordToJSON(event)); }

base::Result<Event> DecodeEvent(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j) return tl::unexpected(j.error());
  Event e;
  if (auto st = base::ReadJSONStrict(*j, e); !st) return tl::unexpected(st.error());
  return e;
}

namespace {

class Noop : public Recorder {
 public:
  base::Status Record(const base::Context&, const Event&) override { return base::Ok(); }
};

std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Recorder>& DefaultSlot() {
  static std::shared_ptr<Recorder> slot = NoopRecorder();
  return slot;
}

}  // namespace

std::shared_ptr<Recorder> NoopRecorder() {
  static const std::shared_ptr<Recorder> noop = std::make_shared<Noop>();
  return noop;
}

std::shared_ptr<Recorder> DefaultRecorder() {
  std::lock_guard lock(DefaultMu());
  // The copy is made under the lock, so the caller's recorder stays alive even if another is
  // installed meanwhile.
  return DefaultSlot();
}

void SetDefaultRecorder(std::shared_ptr<Recorder> recorder) {
  std::lock_guard lock(DefaultMu());
  // The replaced recorder may be destroyed here with the lock held, so its destructor must not
  // call DefaultRecorder().
  DefaultSlot() = recorder ? std::move(recorder) : NoopRecorder();
}

std::string NewRequestID() {
  try {
    // 12 bytes give 24 hex digits, 27 characters with the prefix.
    return "ms-" + base::HexEncode(base::RandomBytes(12));
  } catch (const std::runtime_error&) {
    return "ms-" + std::to_string(base::Time::Now().UnixNano());
  }
}

}  // namespace brindell::service::modelstats
