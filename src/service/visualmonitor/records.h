// The visual monitor's records as callers and the bus see them: a session,
// its monitor events, the stored frames and regions they point to, and the
// visual context an agent asks for. Times are RFC 3339 with fractional
// seconds; the frame-source contract and the start request come from the
// shell (shell/frame_source.h).
#pragma once

#include "base/text/fields.h"
#include "base/text/time.h"
#include "shell/frame_source.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::visualmonitor {

using shell::Frame;
using shell::FrameImage;
using shell::FrameSource;
using shell::FrameSourceCloser;
using shell::FrameSourceFactory;
using shell::MonitorStartRequest;

inline constexpr char kSessionStatusStarting[] = "starting";
inline constexpr char kSessionStatusRunning[] = "running";
inline constexpr char kSessionStatusStopping[] = "stopping";
inline constexpr char kSessionStatusStopped[] = "stopped";

inline constexpr char kEventKindFrameChanged[] = "frame_changed";
inline constexpr char kEventKindCaptureFailed[] = "capture_failed";

// The two bus events.
inline constexpr char kBusSessionUpdated[] = "visual_monitor_session_updated";
inline constexpr char kBusMonitorEvent[] = "visual_monitor_event";

inline constexpr char kPNGMimeType[] = "image/png";

struct MonitorSession {
  std::string ID;
  std::string SourceType;
  std::string Source;  // "desktop:" and the scope
  std::string Scope;
  std::string WindowTitle;
  std::int64_t PID = 0;
  std::string HWND;
  std::string WorkThreadID;
  double MaxFPS = 0;
  std::int64_t MinIntervalMs = 0;
  std::int64_t MaxImages = 0;
  std::string Purpose;
  std::string Status;
  std::string Summary;    // one sentence on the latest happening
  std::string LastError;  // never cleared
  std::int64_t RingSize = 0;
  std::int64_t EventCount = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastFrameAt;
  std::optional<base::Time> LastEventAt;
  std::optional<base::Time> StoppedAt;
};
template <class V>
void Fields(V& v, MonitorSession& r) {
  v("id", r.ID);
  v("source_type", r.SourceType);
  v("source", r.Source);
  v("scope", r.Scope, base::kOmitEmpty);
  v("window_title", r.WindowTitle, base::kOmitEmpty);
  v("pid", r.PID, base::kOmitEmpty);
  v("hwnd", r.HWND, base::kOmitEmpty);
  v("work_thread_id", r.WorkThreadID, base::kOmitEmpty);
  v("max_fps", r.MaxFPS);
  v("min_interval_ms", r.MinIntervalMs);
  v("max_images", r.MaxImages);
  v("purpose", r.Purpose, base::kOmitEmpty);
  v("status", r.Status);
  v("summary", r.Summary, base::kOmitEmpty);
  v("last_error", r.LastError, base::kOmitEmpty);
  v("ring_size", r.RingSize);
  v("event_count", r.EventCount);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
  v("last_frame_at", r.LastFrameAt, base::kOmitEmpty);
  v("last_event_at", r.LastEventAt, base::kOmitEmpty);
  v("stopped_at", r.StoppedAt, base::kOmitEmpty);
}

// A stored full frame.
struct VisualFrameRef {
  std::string ID;
  std::string Path;  // absolute
  std::string MimeType;
  std::int64_t Bytes = 0;
  std::string SHA256;  // lower-case hex of the file's SHA-256
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  base::Time CreatedAt;
};
template <class V>
void Fields(V& v, VisualFrameRef& r) {
  v("id", r.ID);
  v("path", r.Path);
  v("mime_type", r.MimeType);
  v("bytes", r.Bytes);
  v("sha256", r.SHA256);
  v("width", r.Width);
  v("height", r.Height);
  v("created_at", r.CreatedAt);
}

// A stored crop of a changed region; X and Y place it in the frame.
struct VisualRegionRef {
  std::string ID;
  std::string FrameID;  // left empty
  std::string Path;
  std::string MimeType;
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  base::Time CreatedAt;
};
template <class V>
void Fields(V& v, VisualRegionRef& r) {
  v("id", r.ID);
  v("frame_id", r.FrameID, base::kOmitEmpty);
  v("path", r.Path);
  v("mime_type", r.MimeType);
  v("bytes", r.Bytes);
  v("sha256", r.SHA256);
  v("x", r.X);
  v("y", r.Y);
  v("width", r.Width);
  v("height", r.Height);
  v("created_at", r.CreatedAt);
}

// A recognised text block; nothing recognises text yet, so none are held.
struct OCRBlock {
  std::string Text;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double Confidence = 0;
};
template <class V>
void Fields(V& v, OCRBlock& r) {
  v("text", r.Text);
  v("x", r.X, base::kOmitEmpty);
  v("y", r.Y, base::kOmitEmpty);
  v("width", r.Width, base::kOmitEmpty);
  v("height", r.Height, base::kOmitEmpty);
  v("confidence", r.Confidence, base::kOmitEmpty);
}

// One happening worth telling the agent.
struct MonitorEvent {
  std::string ID;
  std::string SessionID;
  std::string Kind;  // kEventKindFrameChanged or kEventKindCaptureFailed
  std::string Summary;
  std::string Text;
  double Confidence = 0;  // 0.1 to 1
  std::vector<VisualFrameRef> FrameRefs;
  base::Time CreatedAt;
};
template <class V>
void Fields(V& v, MonitorEvent& r) {
  v("id", r.ID);
  v("session_id", r.SessionID);
  v("kind", r.Kind);
  v("summary", r.Summary);
  v("text", r.Text, base::kOmitEmpty);
  v("confidence", r.Confidence, base::kOmitEmpty);
  v("frame_refs", r.FrameRefs, base::kOmitEmpty);
  v("created_at", r.CreatedAt);
}

// The input of "monitor.context".
struct VisualContextRequest {
  std::string SessionID;
  std::int64_t MaxImages = 0;
};
template <class V>
void Fields(V& v, VisualContextRequest& r) {
  v("session_id", r.SessionID);
  v("max_images", r.MaxImages, base::kOmitEmpty);
}

struct VisualContext {
  std::string SessionID;
  std::string Source;
  std::string Summary;
  std::vector<MonitorEvent> Events;  // oldest first
  std::vector<OCRBlock> OCRText;
  std::vector<VisualFrameRef> Images;    // newest first
  std::vector<VisualRegionRef> Regions;  // newest first
};
template <class V>
void Fields(V& v, VisualContext& r) {
  v("session_id", r.SessionID);
  v("source", r.Source);
  v("summary", r.Summary);
  v("events", r.Events, base::kOmitEmpty);
  v("ocr_text", r.OCRText, base::kOmitEmpty);
  v("images", r.Images, base::kOmitEmpty);
  v("regions", r.Regions, base::kOmitEmpty);
}

}  // namespace brindell::service::visualmonitor
