// The visual monitor: screen-watching sessions for agents. Each session runs
// one capture task that takes a frame at a bounded rate, compares it with
// the one before, stores changed frames or regions as PNG files under
// "visual-monitor/<session id>" and tells the agent through monitor events
// on the bus; "monitor.context" reads the newest events and stored images.
// Skill control drives it; the desktop shell registers it as a service.
//
// Bounds (an agent may start sessions and forget them; a screen may be 8K):
// - At most 8 sessions run at once (starting, running or stopping): a ninth
//   start is refused with "too many monitor sessions (8)", code
//   "too_many_sessions". Eight covers a few agents each
//   watching both scopes, while eight rings and captures still fit the
//   memory bound below.
// - Sessions of one scope ("desktop:virtual", "desktop:primary") share one
//   capture: a frame taken for one session after another's last frame is
//   handed to that one too, and only one capture per scope runs at a time.
// - A scope holds one whole frame at a time: its next capture waits until
//   the sessions processing the last one are done with it. The capture
//   reads the server's pixels in bands into that one picture, held as RGB
//   (the screen is opaque; alpha would add a third), the stored PNGs are
//   encoded from it row by row straight into their files, and the
//   comparison needs only its 256 samples; so 8 sessions of an 8192 x 8192
//   screen hold one frame (192 MiB) and a few MiB besides.
// - Frames held in memory (the rings) stay under 64 MiB in total: a frame
//   larger than its share (64 MiB / (8 sessions x ring limit)) is kept
//   scaled down, one scaled copy for the sessions of a scope.
// - A frame stored by several sessions of a scope (their first frame, or
//   the same change) is encoded once; the others link that file.
// - A session ends on its own after 1 h ("stopped", its summary says so).
// - Each session's stored PNGs stay under 128 MiB: past it the oldest files
//   are removed first, with their references in the visual context and in
//   the session's events; the newest is always kept.
#pragma once

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "service/visualmonitor/fingerprint.h"
#include "service/visualmonitor/png.h"
#include "service/visualmonitor/records.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindell::event {
class EventManager;
}
namespace brindell::logger {
class Logger;
}

namespace brindell::service::visualmonitor {

inline constexpr char kFramesDirName[] = "visual-monitor";
inline constexpr std::chrono::seconds kDefaultCooldown{30};
inline constexpr std::int64_t kDefaultRingLimit = 5;
inline constexpr std::size_t kMaxHeldEvents = 50;
inline constexpr std::chrono::seconds kCloseTimeout{5};
inline constexpr std::chrono::milliseconds kDefaultPause{500};
// A frame this dark or darker (mean luma) is skipped.
inline constexpr double kBlackFrameMean = 4.0;
// The bounds of the header's comment.
inline constexpr std::int64_t kMaxLiveSessions = 8;
// The code of a start refused because kMaxLiveSessions are live; the panel
// answers it as a conflict (409), the skill socket under a code of its own.
inline constexpr char kTooManySessionsCode[] = "monitor_sessions_full";
inline constexpr std::int64_t kMaxHeldFrameBytes = std::int64_t{64} << 20;
inline constexpr std::chrono::hours kMaxSessionLifetime{1};
inline constexpr std::int64_t kMaxStoredBytesPerSession = std::int64_t{128} << 20;
// The change score from which a frame counts as changed.
inline constexpr double kChangedFrameScore = 18.0;
// A changed box of this share of the frame or more is stored whole.
inline constexpr std::int64_t kRegionAreaPercent = 70;

// One frame held in a session's ring.
struct frameEntry {
  Frame frame;
  Fingerprint fingerprint;
};

// The capture shared by the sessions of one scope: one capture runs at a
// time, and its frame is handed to the others while it is fresh.
struct sharedCapture {
  std::mutex mu;  // guards everything below
  std::condition_variable_any cv;
  bool busy = false;       // a session is capturing
  std::int64_t members = 0;  // sessions of the scope whose task has not ended
  std::uint64_t seq = 0;   // counts the captures
  std::optional<Frame> latest;  // the newest frame while another member may want it
  std::int64_t untaken = 0;     // members that have not taken latest yet
  std::int64_t processing = 0;  // members holding the newest frame until their processing ends
  base::Clock::TimePoint at;    // when latest was taken
};

// One session, owned by the service and touched only by it and the
// session's task.
struct sessionState {
  mutable std::shared_mutex mu;  // guards everything down to lastEventByKind
  MonitorSession session;
  std::deque<frameEntry> ring;
  std::vector<VisualFrameRef> keyFrames;
  std::vector<VisualRegionRef> regions;
  std::deque<MonitorEvent> events;
  std::vector<OCRBlock> ocr;
  Fingerprint lastFingerprint;
  std::shared_ptr<const FrameImage> lastImage;
  std::map<std::string, base::Clock::TimePoint> lastEventByKind;
  std::int64_t storedBytes = 0;  // of the files keyFrames and regions name
  std::uint64_t seenSeq = 0;     // the shared capture this session processed last
  base::Clock::TimePoint lastTakenAt;  // when that frame was taken (the start before any)

  // Set at start and never changed, so the task reads them without the lock.
  MonitorStartRequest request;
  std::shared_ptr<FrameSource> source;
  base::Context ctx;
  base::CancelFunc cancel;
  std::chrono::nanoseconds pause{0};
  std::shared_ptr<sharedCapture> capture;  // of the session's scope

  // The task's wake-up (the context's end) and its done signal.
  std::mutex wake_mu;
  std::condition_variable_any wake;
  std::mutex done_mu;
  std::condition_variable_any done_cv;
  bool done = false;  // guarded by done_mu; set once, by the task, at its very end

  std::mutex task_mu;  // guards task
  std::jthread task;   // started by StartSession, joined once it is done (or by the service's end)
};

// What tests swap in.
struct ServiceOptions {
  // The steady time of the pacing, the cooldowns and Close's 5 s; the real
  // clock when null.
  std::shared_ptr<const base::Clock> clock;
  // The bounds of the header's comment when zero.
  std::int64_t max_sessions = 0;
  std::int64_t held_frame_bytes = 0;
  std::chrono::nanoseconds lifetime{0};
  std::int64_t stored_bytes = 0;
};

class MonitorService {
 public:
  // Prefer NewService.
  MonitorService(std::string frames_dir, std::shared_ptr<event::EventManager> events,
                 std::shared_ptr<logger::Logger> logger, FrameSourceFactory factory, std::chrono::nanoseconds cooldown,
                 std::int64_t ring_limit, ServiceOptions options);
  // Ends every session and waits for its task.
  ~MonitorService();
  MonitorService(const MonitorService&) = delete;
  MonitorService& operator=(const MonitorService&) = delete;

  // A new session for the normalised request, its task started; the
  // validation's or the factory's error, and no session, otherwise.
  base::Result<MonitorSession> StartSession(const base::Context& ctx, const MonitorStartRequest& req);
  // Cancels the session and waits for its task to end; a stopped session is
  // answered at once. ctx's error when it ends first (the task still ends).
  base::Result<MonitorSession> StopSession(const base::Context& ctx, const std::string& id);
  base::Result<MonitorSession> GetSession(const base::Context& ctx, const std::string& id) const;
  // Every session, stopped ones too, oldest first.
  std::vector<MonitorSession> ListSessions(const base::Context& ctx) const;
  // The session's events and its newest stored regions and frames within
  // the image budget, regions first.
  base::Result<VisualContext> GetVisualContext(const base::Context& ctx, const VisualContextRequest& req) const;
  // Stops every session under one 5 s limit; the first error met. Sessions
  // started afterwards run normally.
  base::Status Close();
  // The desktop shell's stop hook: Close.
  base::Status ServiceShutdown(const base::Context& ctx);

  const std::string& framesDir() const { return dataDir_; }
  // The bytes of frame pictures the rings hold across all sessions.
  std::int64_t HeldFrameBytes() const { return heldBytes_.load(); }

  // The steps of a session's task, apart so that they can be driven one at a time.
  void runSession(const std::shared_ptr<sessionState>& st, std::stop_token stop);
  void processFrame(sessionState& st, std::shared_ptr<const FrameImage> image, const std::string& label,
                    const base::Time& captured_at);
  void recordCaptureFailure(sessionState& st, const base::Error& err);

 private:
  base::Result<std::shared_ptr<sessionState>> stateByID(const std::string& id) const;
  void markRunning(sessionState& st);
  // Marks the session "stopping" and cancels its task; false when it had
  // stopped already.
  bool beginStop(sessionState& st);
  // Joins the session's task, which has ended or is about to.
  static void reap(sessionState& st);
  // The next frame of the session's scope: the one another session took
  // within this session's pause, else a capture of its own (one at a time
  // per scope).
  base::Result<Frame> captureShared(sessionState& st);
  // The session is done with the frame captureShared handed it.
  void doneWithFrame(sessionState& st);
  // The session leaves its scope's capture; the last one removes it.
  void leaveCapture(sessionState& st);
  // image, or a copy scaled down to the share of the memory bound of one
  // held frame.
  std::shared_ptr<const FrameImage> heldImage(const std::shared_ptr<const FrameImage>& image) const;
  // Appends to the ring, drops its oldest entries past the ring limit and
  // keeps the held-bytes count; with st.mu held.
  void pushRing(sessionState& st, frameEntry entry);
  // Lets go of the session's pictures at its end; with st.mu held.
  void releaseImages(sessionState& st);
  // Removes the oldest stored files (and their references) while the
  // session's files pass the bound, keeping the newest; with st.mu held.
  void trimStoredFiles(sessionState& st);
  void publishSession(const MonitorSession& session);
  void publishMonitorEvent(const MonitorSession& session, const MonitorEvent& ev);
  // The stored frame and region references for a changed frame (at most
  // one of either); failures go to the session's "last_error".
  void persistChangedFrame(sessionState& st, const std::shared_ptr<const FrameImage>& frame, bool has_previous,
                           const ChangeRect& rect, std::vector<VisualFrameRef>* frames,
                           std::vector<VisualRegionRef>* regions);
  // A link at path to the file last saved when it holds r of image (whole
  // or as a region), with its size and digest; none otherwise. With saveMu_ held.
  std::optional<storedPNG> linkSaved(const std::shared_ptr<const FrameImage>& image, const ChangeRect& r, bool whole,
                                     const std::string& path);

  mutable std::shared_mutex mu_;  // guards sessions_, order_, live_ and captures_
  std::string dataDir_;           // the frames folder
  std::shared_ptr<event::EventManager> events_;
  std::shared_ptr<logger::Logger> logger_;
  FrameSourceFactory factory_;
  std::chrono::nanoseconds cooldown_;
  std::int64_t ringLimit_;
  std::shared_ptr<const base::Clock> clock_;
  std::int64_t maxSessions_;
  std::int64_t heldBudget_;
  std::chrono::nanoseconds lifetime_;
  std::int64_t storedBound_;
  std::atomic<std::int64_t> heldBytes_{0};
  std::map<std::string, std::shared_ptr<sessionState>> sessions_;
  std::vector<std::shared_ptr<sessionState>> order_;  // in the order they started
  std::int64_t live_ = 0;                            // sessions whose task has not ended
  std::map<std::string, std::shared_ptr<sharedCapture>> captures_;  // by source label

  // The file saved last and what it holds.
  struct savedFile {
    std::weak_ptr<const FrameImage> image;
    ChangeRect rect;
    bool whole = false;
    std::string path;
    std::int64_t bytes = 0;
    std::string sha256;
  };
  std::mutex saveMu_;  // guards lastSaved_; held across each save
  savedFile lastSaved_;
  // The scaled copy made last, which the other sessions of its scope reuse.
  mutable std::mutex scaledMu_;  // guards the two below
  mutable std::weak_ptr<const FrameImage> scaledFrom_;
  mutable std::shared_ptr<const FrameImage> scaled_;
};

// A copy of the session record with "ring_size" and "event_count" as they
// are now; snapshotLocked with st.mu held.
MonitorSession snapshot(const sessionState& st);
MonitorSession snapshotLocked(const sessionState& st);

// The request trimmed, lower-cased and defaulted: "desktop", "virtual",
// 2 fps, 500 ms, 2 images.
MonitorStartRequest normalizeStartRequest(MonitorStartRequest req);
// For a normalised request: "window visual monitor is not implemented in
// v1", "desktop monitor scope must be virtual or primary", "visual monitor
// source_type must be desktop or window".
base::Status validateStartRequest(const MonitorStartRequest& req);
// "desktop:" and the scope.
std::string sourceLabel(const MonitorStartRequest& req);
// The pause between two captures: the longer of the minimum interval and
// one frame at the maximum rate, 500 ms when that is not above zero.
std::chrono::nanoseconds capturePause(const MonitorStartRequest& req);

// The newest budget references, newest first.
std::vector<VisualFrameRef> latestFrameRefs(const std::vector<VisualFrameRef>& refs, std::int64_t budget);
std::vector<VisualRegionRef> latestRegionRefs(const std::vector<VisualRegionRef>& refs, std::int64_t budget);

// The PNG of image at the encoder's default compression; "encode visual
// monitor frame: %w".
base::Result<std::string> encodePNG(const FrameImage& image);
// Creates the folder and its parents (0750), then creates or replaces the file (0640).
base::Status writeFile(const std::string& path, const std::string& bytes);
// The frame as "frame-<id>.png" in folder.
base::Result<VisualFrameRef> saveFramePNG(const std::string& folder, const FrameImage& image);
// The rectangle of image as "roi-<id>.png" in folder.
base::Result<VisualRegionRef> saveRegionPNG(const std::string& folder, const FrameImage& image, const ChangeRect& rect);

// The service over data_dir's "visual-monitor" folder (the user's default
// data folder when blank, the temporary folder without a home); a null
// logger is the process logger, a cooldown or ring limit of zero or less
// takes its default (30 s, 5).
std::shared_ptr<MonitorService> NewService(const std::string& data_dir, std::shared_ptr<event::EventManager> events,
                                           std::shared_ptr<logger::Logger> logger, FrameSourceFactory factory,
                                           std::chrono::nanoseconds cooldown, std::int64_t ring_limit,
                                           ServiceOptions options = {});

}  // namespace brindell::service::visualmonitor
