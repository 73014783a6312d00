// The debug trace recorder: writes a trace of one agent run to disk (what
// came in, every event the run produced, the bytes of images, audio and
// files that came with the request, and how it ended). A Recorder owns a
// root folder and opens one Trace per run; a closed trace keeps its event
// log as a verified gzip copy. A by-session index finds the traces of one
// session, user or request. The job scheduler and the message gateway
// record through it once a recorder is supplied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "service/work/gwproto/gwproto.h"

namespace brindell::service::work::debugrecorder {

// How much a trace keeps: "safe" stores no blob bytes (a blob is only
// described by hash, size and name); every other value stores them.
using Mode = std::string;
inline constexpr std::string_view kModeSafe = "safe";

struct TraceStart {
  std::string AppName;
  std::string Channel;
  std::string UserID;
  std::string SessionID;
  std::string Thread;
  std::string MessageID;
  std::string RequestID;
  std::string TraceID;
  std::string Source;  // "cron", "gateway"
};

struct TraceEnd {
  std::string Status;
  std::chrono::nanoseconds Duration{0};
  std::string Error;
};

struct BlobRef {
  std::string Ref;  // below the trace folder; empty when no bytes were stored
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Name;
  bool operator==(const BlobRef&) const = default;
};

base::OrderedJson ToJSON(const TraceStart& s);
base::OrderedJson ToJSON(const TraceEnd& e);
base::OrderedJson ToJSON(const BlobRef& b);

class Trace {
 public:
  Trace(std::string root, debugrecorder::Mode mode, base::Time started_at, std::string meta_path, std::string trace_ref,
        std::string trace_id, int events_fd, std::function<base::Time()> now);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  const std::string& Dir() const { return root_; }
  const debugrecorder::Mode& Mode() const { return mode_; }

  // Appends one line {time, kind, payload}; dropped once the trace is closed.
  base::Status Record(std::string_view kind, const std::optional<base::OrderedJson>& payload = std::nullopt);
  base::Status RecordText(std::string_view text);
  base::Status RecordError(const std::optional<base::Error>& err);
  // Stores data once per trace under its hash (not in "safe" mode or for no
  // bytes, where only hash, size and name are given back).
  base::Result<BlobRef> StoreBlob(std::string_view name, std::string_view data);
  // Writes a new trace id into "meta.json" and the index entry.
  base::Status SetTraceID(std::string_view id);
  // Writes the end record and "result.json", then replaces the event log by
  // its gzip copy once that reads back to the same bytes. Later calls do nothing.
  base::Status Close(const TraceEnd& end);

 private:
  base::Status WriteRecordLocked(std::string_view kind, const std::optional<base::OrderedJson>& payload);

  const std::string root_;
  const debugrecorder::Mode mode_;
  const base::Time started_at_;
  const std::string meta_path_;
  const std::string trace_ref_;  // the index file, or empty
  const std::function<base::Time()> now_;
  std::mutex mu_;  // guards the fields below and every write to the trace's files
  std::string trace_id_;
  int events_fd_ = -1;
  bool closed_ = false;
};

class Recorder {
 public:
  // A recorder of traces under dir; now gives the current local time.
  Recorder(std::string dir, debugrecorder::Mode mode, std::function<base::Time()> now = base::Time::Now);

  const std::string& Dir() const { return dir_; }
  const debugrecorder::Mode& Mode() const { return mode_; }

  // Opens the trace of one run in a folder of its own.
  base::Result<std::shared_ptr<Trace>> Start(const TraceStart& start) const;

 private:
  const std::string dir_;
  const debugrecorder::Mode mode_;
  const std::function<base::Time()> now_;
};

// ctx carrying the trace; no trace leaves ctx unchanged.
base::Context WithTrace(const base::Context& ctx, std::shared_ptr<Trace> trace);
std::shared_ptr<Trace> TraceFromContext(const base::Context& ctx);
// ctx carrying the recorder the runs below it trace with.
base::Context WithRecorder(const base::Context& ctx, std::shared_ptr<const Recorder> recorder);
std::shared_ptr<const Recorder> RecorderFromContext(const base::Context& ctx);

struct ImagePartSummary {
  std::string URL, Detail, Format;
  BlobRef Data;
};
struct AudioPartSummary {
  std::string URL, Format;
  BlobRef Data;
};
struct FilePartSummary {
  std::string Filename, FileID, Format, URL;
  BlobRef Data;
};
struct ContentPartSummary {
  std::string Type;
  std::string Text;
  std::optional<ImagePartSummary> Image;
  std::optional<AudioPartSummary> Audio;
  std::optional<FilePartSummary> File;
  std::optional<gwproto::LocationPart> Location;
  std::optional<gwproto::LinkPart> Link;
};
struct RequestSummary {
  std::string Channel, From, To, Thread, MessageID, Text, RequestSystemPrompt, UserID, SessionID, RequestID;
  std::vector<ContentPartSummary> ContentParts;
};

base::OrderedJson ToJSON(const RequestSummary& s);

// The request with its texts trimmed and its inline bytes stored as blobs of
// the trace (described only, without a trace); the bytes never appear.
base::Result<RequestSummary> SummarizeRequest(const std::shared_ptr<Trace>& trace, const gwproto::MessageRequest& req);

// Names from caller data made safe for folders (exposed for the tests).
std::string safeComponent(std::string_view value);
// Writes value as two-space JSON with a final newline, mode 0600.
base::Status writeJSONFile(const std::string& path, const base::OrderedJson& value);
// n random bytes as 2n lowercase hex digits.
base::Result<std::string> randomHex(int n);

}  // namespace brindell::service::work::debugrecorder
