#include "skillcontrol/service/monitor.h"

#include "base/text/text.h"
#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/contract/input.h"
#include "skillcontrol/service/service.h"

#include <cstdint>

namespace brindell::skillcontrol {
namespace {

// The keys of the monitor's start request, read to check them and handed on as read.
struct monitorStartInput {
  std::string SourceType;
  std::string Scope;
  std::string WindowTitle;
  std::int64_t PID = 0;
  std::string HWND;
  std::string WorkThreadID;
  double MaxFPS = 0;
  std::int64_t MinIntervalMs = 0;
  std::int64_t MaxImages = 0;
  std::string Purpose;
};
template <class V>
void Fields(V& v, monitorStartInput& r) {
  v("source_type", r.SourceType, base::kOmitEmpty);
  v("scope", r.Scope, base::kOmitEmpty);
  v("window_title", r.WindowTitle, base::kOmitEmpty);
  v("pid", r.PID, base::kOmitEmpty);
  v("hwnd", r.HWND, base::kOmitEmpty);
  v("work_thread_id", r.WorkThreadID, base::kOmitEmpty);
  v("max_fps", r.MaxFPS, base::kOmitEmpty);
  v("min_interval_ms", r.MinIntervalMs, base::kOmitEmpty);
  v("max_images", r.MaxImages, base::kOmitEmpty);
  v("purpose", r.Purpose, base::kOmitEmpty);
}

struct monitorIDInput {
  std::string ID;
};
template <class V>
void Fields(V& v, monitorIDInput& r) {
  v("id", r.ID);
}

struct monitorContextInput {
  std::string SessionID;
  std::int64_t MaxImages = 0;
};
template <class V>
void Fields(V& v, monitorContextInput& r) {
  v("session_id", r.SessionID);
  v("max_images", r.MaxImages, base::kOmitEmpty);
}

base::Status CheckMonitorStart(const monitorStartInput& in) {
  std::string source = base::ToLower(base::TrimSpace(in.SourceType));
  if (source.empty()) source = "desktop";
  if (source == "window") return tl::unexpected(invalidRequestError("window visual monitor is not implemented in v1"));
  if (source != "desktop") return tl::unexpected(invalidRequestError("monitor source must be desktop or window"));
  std::string scope = base::ToLower(base::TrimSpace(in.Scope));
  if (scope.empty()) scope = "virtual";
  if (scope != "virtual" && scope != "primary") {
    return tl::unexpected(invalidRequestError("monitor desktop scope must be virtual or primary"));
  }
  if (in.MaxFPS < 0) return tl::unexpected(invalidRequestError("monitor --fps must be positive"));
  if (in.MinIntervalMs < 0) return tl::unexpected(invalidRequestError("monitor --min-interval-ms must be positive"));
  if (in.MaxImages < 0) return tl::unexpected(invalidRequestError("monitor --max-images must be positive"));
  return base::Ok();
}

using monitorRawInput = std::optional<base::OrderedJson>;
using monitorAnswer = base::Result<std::optional<base::OrderedJson>>;

monitorAnswer MonitorJSON(base::Result<base::OrderedJson> r) {
  if (!r) return tl::unexpected(r.error());
  return std::optional<base::OrderedJson>(std::move(*r));
}

}  // namespace

struct monitorRows {
  static std::optional<base::Error> missing(const Service& s) {
    if (!s.visualMonitor_) return base::Error("visual monitor service is not ready");
    return std::nullopt;
  }

  static monitorAnswer start(Service& s, const base::Context& ctx, const monitorRawInput& input) {
    if (auto m = missing(s)) return tl::unexpected(*m);
    monitorStartInput in;
    if (auto st = DecodeInput(input, in); !st) return base::WrapErr(st.error(), "invalid monitor start input: {}");
    if (auto st = CheckMonitorStart(in); !st) return tl::unexpected(st.error());
    return MonitorJSON(s.visualMonitor_->StartSession(ctx, base::RecordToJSON(in)));
  }

  static monitorAnswer stop(Service& s, const base::Context& ctx, const monitorRawInput& input) {
    if (auto m = missing(s)) return tl::unexpected(*m);
    monitorIDInput in;
    if (!DecodeInput(input, in) || base::IsBlank(in.ID)) {
      return tl::unexpected(invalidRequestError("monitor session id is required"));
    }
    return MonitorJSON(s.visualMonitor_->StopSession(ctx, in.ID));
  }

  static monitorAnswer status(Service& s, const base::Context& ctx, const monitorRawInput& input) {
    if (auto m = missing(s)) return tl::unexpected(*m);
    monitorIDInput in;
    if (auto st = DecodeInput(input, in); !st) return base::WrapErr(st.error(), "invalid monitor status input: {}");
    if (!base::IsBlank(in.ID)) return MonitorJSON(s.visualMonitor_->GetSession(ctx, in.ID));
    base::OrderedJson all = base::OrderedJson::array();
    for (auto& session : s.visualMonitor_->ListSessions(ctx)) all.push_back(std::move(session));
    return std::optional<base::OrderedJson>(std::move(all));
  }

  static monitorAnswer context(Service& s, const base::Context& ctx, const monitorRawInput& input) {
    if (auto m = missing(s)) return tl::unexpected(*m);
    monitorContextInput in;
    if (auto st = DecodeInput(input, in); !st) return base::WrapErr(st.error(), "invalid monitor context input: {}");
    if (base::IsBlank(in.SessionID)) return tl::unexpected(invalidRequestError("monitor session id is required"));
    return MonitorJSON(s.visualMonitor_->GetVisualContext(ctx, base::RecordToJSON(in)));
  }
};

std::vector<operationRow> monitorOperationRows() {
  constexpr auto kEvery = operationCallers::kEvery;
  return {{"monitor.start", kEvery, &monitorRows::start},
          {"monitor.stop", kEvery, &monitorRows::stop},
          {"monitor.status", kEvery, &monitorRows::status},
          {"monitor.context", kEvery, &monitorRows::context}};
}

}  // namespace brindell::skillcontrol
