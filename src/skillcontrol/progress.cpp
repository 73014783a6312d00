/*
 * Translates bus events about model downloads, runtime installs and image generation into progress
 * calls on the operation store. One loop takes events off a queue in order and passes each to
 * applyProgressEvent, which lets a translator per kind of event read the fields and calls the
 * store only when the result applies. The translators keep no state, so finding the record and
 * holding its progress steady is left to the store.
 */
#include "skillcontrol/progress.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindell::skillcontrol {
namespace {

std::string TextField(const event::Event& ev, std::string_view key) {
  return base::GetString(ev.Data, key).value_or("");
}

// Decimal integer text with an optional sign, clamped to 64 bits.
std::int64_t ParseClampedInt(std::string_view s) {
  // The digits are gathered unsigned and the sign is applied last, because the lowest 64-bit value
  // is one larger in size than the highest. Empty text, a lone sign or a stray character gives 0.
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // The bound leaves room for one more digit, so the multiplication below cannot wrap. After an
    // overflow the loop still checks the remaining characters: twenty nines followed by "x" give
    // 0, not the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (overflow || value > static_cast<std::uint64_t>(kMax) + 1) return kMin;
    // 2^63 has no positive signed form to negate, so the minimum is returned directly.
    return value == static_cast<std::uint64_t>(kMax) + 1 ? kMin : -static_cast<std::int64_t>(value);
  }
  if (overflow || value > static_cast<std::uint64_t>(kMax)) return kMax;
  return static_cast<std::int64_t>(value);
}

InstallProgressUpdate FromData(std::string status, const event::Event& ev, std::int64_t progress) {
  InstallProgressUpdate u;
  u.status = std::move(status);
  u.stage = TextField(ev, "stage");
  u.progress = progress;
  u.speed = floatValue(base::FindField(ev.Data, "speed"));
  u.error = TextField(ev, "error");
  u.applies = true;
  return u;
}

// The event's own fields are ignored: an install that is done counts as 100 whatever it reported.
InstallProgressUpdate Installed() {
  return InstallProgressUpdate{.status = "installed", .progress = 100, .applies = true};
}

}  // namespace

// A null pointer stands for a missing field and gives 0. Text must be a whole number: "42" gives
// 42, "42.5" gives 0.
std::int64_t intValue(const base::Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return base::IntOf(*v).value_or(0);
  if (v->is_string()) return ParseClampedInt(v->get_ref<const std::string&>());
  return 0;
}

double floatValue(const base::Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return base::ParseFloat(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

InstallProgressUpdate downloadProgressFromEvent(const event::Event& ev) {
  if (ev.Type == event::kEventModelInstalled) return Installed();
  const base::Json* p = base::FindField(ev.Data, "progress");
  // Only a JSON integer counts here; 42.0 or "42" reads as 0. Runtime installs go through intValue
  // alone and accept both.
  const std::int64_t progress = p != nullptr && p->is_number_integer() ? intValue(p) : 0;
  if (ev.Type == event::kEventModelDownloaded) return FromData("downloading", ev, progress);
  if (ev.Type == event::kEventModelInstalling) return FromData("installing", ev, progress);
  if (ev.Type == event::kEventModelError) return FromData("error", ev, progress);
  return {};
}

InstallProgressUpdate runtimeInstallProgressFromEvent(const event::Event& ev) {
  if (ev.Type == event::kEventRuntimeInstalled) return Installed();
  const std::int64_t progress = intValue(base::FindField(ev.Data, "progress"));
  if (ev.Type == event::kEventRuntimeDownloading) return FromData("downloading", ev, progress);
  if (ev.Type == event::kEventRuntimeInstalling) return FromData("installing", ev, progress);
  if (ev.Type == event::kEventRuntimeError) return FromData("error", ev, progress);
  return {};
}

std::string imageGenerationStage(std::string_view phase) {
  phase = base::TrimSpace(phase);
  if (phase == "model_loading" || phase == "model_ready") return "preparing_model";
  if (phase == "generation_start" || phase == "sampling") return "generating";
  if (phase == "generation_complete") return "saving";
  if (phase == "generation_error") return "failed";
  // An unknown phase gives an empty stage, yet its progress is still passed on.
  return {};
}

ImageProgressUpdate imageGenerationProgressFromEvent(const event::Event& ev) {
  if (ev.Type != event::kEventImageGenerationProgress) return {};
  const std::string phase = TextField(ev, "phase");
  std::int64_t progress = intValue(base::FindField(ev.Data, "progress"));
  // The rescaling matches the phase exactly, untrimmed.
  if (phase == "model_loading") {
    // Loading is halved and capped: 10 becomes 5, and from 16 upwards the result stays 8, the
    // value of "model_ready".
    progress = std::min<std::int64_t>(progress / 2, 8);
  } else if (phase == "model_ready") {
    progress = 8;
  } else if (phase == "generation_start") {
    progress = 10;
  } else if (phase == "sampling") {
    // Sampling fills the range from 10 to 90: 0 gives 10, 50 gives 50, 100 gives 90, just under
    // the 92 of completion.
    progress = std::clamp<std::int64_t>(progress, 0, 100) * 80 / 100 + 10;
  } else if (phase == "generation_complete") {
    progress = 92;
  } else if (phase == "generation_error") {
    progress = 0;
  }
  return ImageProgressUpdate{.stage = imageGenerationStage(phase), .progress = progress, .applies = true};
}

void applyProgressEvent(operationStore& store, const event::Event& ev) {
  if (const std::string model = TextField(ev, "model_name"); !model.empty()) {
    if (auto u = downloadProgressFromEvent(ev); u.applies) {
      store.updateDownload(model, u.status, u.stage, u.progress, u.speed, u.error);
    }
  }
  if (const std::string runtime = TextField(ev, "runtime_name"); !runtime.empty()) {
    if (auto u = runtimeInstallProgressFromEvent(ev); u.applies) {
      store.updateRuntimeInstall(runtime, u.status, u.stage, u.progress, u.speed, u.error);
    }
  }
  if (ev.Type == event::kEventImageGenerationProgress) {
    const std::string request_id = TextField(ev, "request_id");
    auto u = imageGenerationProgressFromEvent(ev);
    // The request id serves as the operation's id. It is passed on untrimmed; the blank test only
    // drops events that name no operation.
    if (u.applies && !base::IsBlank(request_id)) store.updateMediaProgress(request_id, u.stage, u.progress);
  }
}

// Returns only once Receive yields no event. Queue and store are held by reference, so both must
// outlive the loop.
void collectOperationProgress(event::EventQueue& queue, operationStore& store) {
  while (auto ev = queue.Receive()) applyProgressEvent(store, *ev);
}

}  // namespace brindell::skillcontrol
