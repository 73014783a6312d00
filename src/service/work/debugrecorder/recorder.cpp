// Starting traces: the trace folder, the by-session index entry, the meta
// record, and the context slots of traces and recorders.
#include "service/work/debugrecorder/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "service/work/debugrecorder/internal.h"

namespace brindell::service::work::debugrecorder {

namespace stdfs = std::filesystem;
using internal::PutText;

namespace {

constexpr std::string_view kTraceKey = "debugrecorder.trace";
constexpr std::string_view kRecorderKey = "debugrecorder.recorder";
// Cap on one cleaned id; the next constant caps a joined folder name. Both count bytes, which is
// fine for cleaned text because it is plain ASCII and a cut can't split a character.
constexpr std::size_t kMaxComponent = 64;
constexpr std::size_t kMaxName = 96;

// Strips dots, underscores and hyphens from both ends, so ".." comes out empty rather than as a
// step to the parent folder.
std::string_view TrimMarks(std::string_view s) {
  const auto first = s.find_first_not_of("._-");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("._-") - first + 1);
}

std::string Cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// Creates the folder at parent/name, or at parent/name_XXXXXXXX when name is
// taken: created exclusively, so two traces never share a folder.
base::Result<stdfs::path> MakeOwnDir(const stdfs::path& parent, const std::string& name, std::string_view what) {
  auto fail = [&](const base::Error& e) { return base::WrapErr(e, "debug recorder: mkdir {}: {}", what); };
  if (auto st = base::MakeDirs(parent, 0700); !st) return fail(st.error());
  stdfs::path path = parent / name;
  // mkdir itself tests whether the name is free. Looking first and creating afterwards would leave
  // a gap in which two starts could pick the same folder.
  if (::mkdir(path.c_str(), 0700) == 0) return path;
  if (errno != EEXIST) return fail(base::ErrnoError("mkdir " + path.string(), errno));
  // Four random bytes give the eight hex digits of the suffix. The second name is tried once; if
  // it is taken too, the caller gets the error.
  auto suffix = randomHex(4);
  if (!suffix) return tl::unexpected(suffix.error());
  path = parent / (name + "_" + *suffix);
  if (::mkdir(path.c_str(), 0700) != 0) return fail(base::ErrnoError("mkdir " + path.string(), errno));
  return path;
}

// Session comes first, then user, then request, and an id that cleans to nothing counts as
// missing. The prefix tells which kind of id named the folder: session "u1" gives "u1", user "u1"
// gives "user_u1".
std::string sessionIndexComponent(const TraceStart& s) {
  if (auto c = safeComponent(s.SessionID); !c.empty()) return c;
  if (auto c = safeComponent(s.UserID); !c.empty()) return "user_" + c;
  if (auto c = safeComponent(s.RequestID); !c.empty()) return "request_" + c;
  return "";
}

// The message id is preferred to the request id. At 17:30:05 message "m1" gives "173005_m1"; with
// neither id the name is just "173005".
std::string sessionIndexBase(const std::string& hhmmss, const TraceStart& s) {
  std::string id = safeComponent(s.MessageID);
  if (id.empty()) id = safeComponent(s.RequestID);
  const std::string joined = id.empty() ? hhmmss : hhmmss + "_" + id;
  std::string out = Cut(TrimMarks(joined), kMaxName);
  return out.empty() ? hhmmss : out;
}

// The index entry of a trace, or an empty path when the start names no session, user or request.
base::Result<std::string> writeSessionIndex(const std::string& dir, const stdfs::path& trace_dir, const TraceStart& s,
                                            const base::Time& t) {
  const std::string component = sessionIndexComponent(s);
  if (component.empty()) return std::string();
  const std::string date = t.Format("%Y%m%d");
  // The index folder is claimed exclusively as well, so two traces of one session in the same
  // second each keep their own entry.
  auto index_dir = MakeOwnDir(stdfs::path(dir) / "by-session" / component / date,
                              sessionIndexBase(t.Format("%H%M%S"), s), "session index");
  if (!index_dir) return tl::unexpected(index_dir.error());
  // A relative path keeps the reference valid when the whole recorder folder is moved. It is
  // worked out from the path texts alone, without a look at the disk.
  const stdfs::path rel = trace_dir.lexically_relative(*index_dir);
  if (rel.empty()) return base::Err("debug recorder: session index rel: {} is not reachable", trace_dir.string());
  base::OrderedJson ref = base::OrderedJson::object();
  ref["trace_dir"] = rel.string();
  ref["started_at"] = t.FormatRFC3339Nano();
  PutText(ref, "channel", base::TrimSpace(s.Channel));
  PutText(ref, "session_id", base::TrimSpace(s.SessionID));
  PutText(ref, "request_id", base::TrimSpace(s.RequestID));
  PutText(ref, "message_id", base::TrimSpace(s.MessageID));
  PutText(ref, "trace_id", base::TrimSpace(s.TraceID));
  const std::string path = (*index_dir / "trace.json").string();
  if (auto st = writeJSONFile(path, ref); !st) return tl::unexpected(st.error());
  return path;
}

}  // namespace

void internal::PutText(base::OrderedJson& out, const char* key, std::string_view v) {
  if (!v.empty()) out[key] = std::string(v);
}

std::string safeComponent(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t size = 0;
    // Decoding whole characters makes a multi-byte one a single underscore, not one per byte. "ab
    // cd/1" becomes "ab_cd_1"; a text of foreign letters alone becomes underscores, which the trim
    // below removes, leaving an empty name.
    const char32_t r = base::DecodeRune(value, i, &size);
    const bool keep =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '_' || r == '-';
    out.push_back(keep ? static_cast<char>(r) : '_');
    i += size;
  }
  return Cut(TrimMarks(out), kMaxComponent);
}

base::Result<std::string> randomHex(int n) {
  // Checked before the cast, which would turn a negative n into a huge count.
  if (n < 1) return base::Err("debug recorder: invalid rand bytes");
  return base::HexEncode(base::RandomBytes(static_cast<std::size_t>(n)));
}

base::Status writeJSONFile(const std::string& path, const base::OrderedJson& value) {
  if (base::IsBlank(path)) return base::Err("debug recorder: empty json path");
  const std::string text = base::EncodeJSON(value, {.indent = 2}) + "\n";
  if (auto st = base::WriteFileAtomic(path, text, 0600); !st) {
    return base::WrapErr(st.error(), "debug recorder: write file: {}");
  }
  return base::Ok();
}

base::OrderedJson ToJSON(const TraceStart& s) {
  base::OrderedJson out = base::OrderedJson::object();
  PutText(out, "app_name", s.AppName);
  PutText(out, "channel", s.Channel);
  PutText(out, "user_id", s.UserID);
  PutText(out, "session_id", s.SessionID);
  PutText(out, "thread", s.Thread);
  PutText(out, "message_id", s.MessageID);
  PutText(out, "request_id", s.RequestID);
  PutText(out, "trace_id", s.TraceID);
  PutText(out, "source", s.Source);
  return out;
}

base::OrderedJson ToJSON(const TraceEnd& e) {
  base::OrderedJson out = base::OrderedJson::object();
  PutText(out, "status", e.Status);
  // Written as a count of nanoseconds, so 1.5 seconds is 1500000000; zero is left out like an
  // empty text.
  if (e.Duration.count() != 0) out["duration"] = static_cast<std::int64_t>(e.Duration.count());
  PutText(out, "error", e.Error);
  return out;
}

base::OrderedJson ToJSON(const BlobRef& b) {
  base::OrderedJson out = base::OrderedJson::object();
  PutText(out, "ref", b.Ref);
  PutText(out, "sha256", b.SHA256);
  // Unlike the texts, the size is written even when it is zero.
  out["size"] = b.Size;
  PutText(out, "name", b.Name);
  return out;
}

// An empty function falls back to the real clock, because Start calls now_ without checking it.
Recorder::Recorder(std::string dir, debugrecorder::Mode mode, std::function<base::Time()> now)
    : dir_(std::move(dir)), mode_(std::move(mode)), now_(now ? std::move(now) : base::Time::Now) {}

base::Result<std::shared_ptr<Trace>> Recorder::Start(const TraceStart& start) const {
  // One clock reading serves the folder name, the index entry and the meta record, so they agree
  // even if the second or the date changes meanwhile.
  const base::Time t = now_();
  const std::string hhmmss = t.Format("%H%M%S");
  std::string channel = safeComponent(start.Channel);
  if (channel.empty()) channel = "unknown";
  std::string request = safeComponent(start.RequestID);
  if (request.empty()) request = "request";
  // The parts are capped singly, then together: 6 digits, 64 of channel, 64 of request and two
  // underscores make 136 characters, cut to 96. The cut falls on the request, so time and channel
  // survive whole.
  const std::string name = Cut(TrimMarks(hhmmss + "_" + channel + "_" + request), kMaxName);
  auto root = MakeOwnDir(stdfs::path(dir_) / t.Format("%Y%m%d"), name, "trace");
  if (!root) return tl::unexpected(root.error());

  // Comes after the folder is made, since the entry must point to its final name, random suffix
  // included.
  auto trace_ref = writeSessionIndex(dir_, *root, start, t);
  if (!trace_ref) return tl::unexpected(trace_ref.error());

  const std::string trace_id = base::TrimmedCopy(start.TraceID);
  base::OrderedJson meta = base::OrderedJson::object();
  meta["started_at"] = t.FormatRFC3339Nano();
  meta["mode"] = mode_;
  meta["start"] = ToJSON(start);
  // The trimmed id stands at the top level, while the "start" object keeps the caller's text as it
  // came.
  if (!trace_id.empty()) meta["trace_id"] = trace_id;
  meta["version"] = "v1";
  const std::string meta_path = (*root / "meta.json").string();
  if (auto st = writeJSONFile(meta_path, meta); !st) return tl::unexpected(st.error());

  const std::string events = (*root / "events.jsonl").string();
  // O_APPEND puts each write at the current end of the log, and O_CLOEXEC keeps the descriptor out
  // of programs this process starts.
  const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::Err(base::Wrap(base::ErrnoError("open " + events, errno), "debug recorder: open events: {}"));
  auto trace = std::make_shared<Trace>(root->string(), mode_, t, meta_path, *trace_ref, trace_id, fd, now_);
  (void)trace->Record("trace.start", ToJSON(start));
  return trace;
}

base::Context WithTrace(const base::Context& ctx, std::shared_ptr<Trace> trace) {
  // A trace already carried by ctx therefore stays visible; passing null does not hide it.
  if (!trace) return ctx;
  return base::WithValue(ctx, std::string(kTraceKey), std::move(trace));
}

std::shared_ptr<Trace> TraceFromContext(const base::Context& ctx) {
  // Key and pointer type must match what WithTrace stores, so change the two together.
  const auto* t = ctx.ValueAs<std::shared_ptr<Trace>>(kTraceKey);
  return t ? *t : nullptr;
}

base::Context WithRecorder(const base::Context& ctx, std::shared_ptr<const Recorder> recorder) {
  if (!recorder) return ctx;
  return base::WithValue(ctx, std::string(kRecorderKey), std::move(recorder));
}

std::shared_ptr<const Recorder> RecorderFromContext(const base::Context& ctx) {
  // The stored type includes the const, so the lookup has to name it as well.
  const auto* r = ctx.ValueAs<std::shared_ptr<const Recorder>>(kRecorderKey);
  return r ? *r : nullptr;
}

}  // namespace brindell::service::work::debugrecorder
