// One open trace: event lines, blobs, the trace id, and the close that
// swaps the event log for its verified gzip copy.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "service/work/debugrecorder/recorder.h"

namespace brindell::service::work::debugrecorder {

namespace stdfs = std::filesystem;

namespace {

// Chunk size of both gzip loops; it fits the unsigned length and int result of the zlib calls, so
// the casts there lose nothing.
constexpr std::size_t kBuffer = 64 * 1024;

// The errno value is a parameter so that a caller can save it before clean-up calls overwrite it.
// The system error stays attached as the cause.
base::Error WrapErrno(std::string_view format_prefix, std::string_view what, int e) {
  const base::Error cause = base::ErrnoError(what, e);
  return base::Error(fmt::format("{}: {}", format_prefix, cause.message())).WithCause(cause);
}

// Call this before gzclose, which frees the handle that gzerror reads. Z_ERRNO means that the real
// reason is in errno, so the text is taken from there.
base::Error GzipError(std::string_view prefix, gzFile gz) {
  int code = 0;
  const char* text = gz != nullptr ? gzerror(gz, &code) : "out of memory";
  if (code == Z_ERRNO) text = std::strerror(errno);
  return base::Error(fmt::format("{}: {}", prefix, text));
}

// Reads the gzip file back and checks that it holds exactly size bytes with this hash.
base::Status verifyGzipFile(const std::string& path, const std::string& hash, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(WrapErrno("debug recorder: open compressed events", "open " + path, errno));
  // Once gzdopen succeeds the handle owns the descriptor and gzclose closes it; only the failure
  // branch has to close it directly.
  gzFile gz = gzdopen(fd, "rb");
  if (gz == nullptr) {
    ::close(fd);
    return base::Err("debug recorder: open gzip reader: out of memory");
  }
  base::Sha256 sha;
  std::int64_t count = 0;
  std::string buf(kBuffer, '\0');
  while (true) {
    // The result counts decompressed bytes, so both the count and the hash describe the original
    // log and not the gzip file.
    const int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      base::Error e = GzipError("debug recorder: verify compressed events", gz);
      gzclose(gz);
      return tl::unexpected(e);
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    count += n;
  }
  gzclose(gz);
  if (count != size) return base::Err("debug recorder: gzip verification size mismatch: got {} want {}", count, size);
  if (sha.FinalHex() != hash) return base::Err("debug recorder: gzip verification hash mismatch");
  return base::Ok();
}

// Replaces the raw event log by "events.jsonl.gz" once the copy reads back
// to the same bytes; until then the raw log stays and no temporary file does.
base::Status compressEventsFile(const std::string& path) {
  if (base::IsBlank(path)) return base::Err("debug recorder: empty events path");
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return tl::unexpected(WrapErrno("debug recorder: open events", "open " + path, errno));
  const stdfs::path dir = stdfs::path(path).parent_path();
  // The temporary file sits beside its target so that the later rename stays within one file
  // system. mkostemps replaces the six X in place, and its 4 is the length of the ".tmp" suffix.
  std::string tmp = (dir / "events.jsonl.gz.XXXXXX.tmp").string();
  const int out = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    ::close(raw);
    return tl::unexpected(WrapErrno("debug recorder: create compressed events", "create " + tmp, e));
  }
  // Shared exit for errors between creating the temporary file and closing raw. It leaves the raw
  // log in place, and it does not close gz, so callers do that first. Its argument is built before
  // the body runs, so errno is read before unlink can change it.
  auto fail = [&](base::Error e) -> base::Status {
    ::unlink(tmp.c_str());
    ::close(raw);
    return tl::unexpected(std::move(e));
  };
  // From here gz owns out; the bare descriptor is used again only for fsync, while gz is still
  // open.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    return fail(base::Error("debug recorder: create gzip writer: out of memory"));
  }
  base::Sha256 sha;
  std::int64_t count = 0;
  std::string buf(kBuffer, '\0');
  while (true) {
    const ssize_t n = ::read(raw, buf.data(), buf.size());
    // A read interrupted by a signal has failed without data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      gzclose(gz);
      return fail(WrapErrno("debug recorder: gzip events", "read " + path, e));
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      base::Error e = GzipError("debug recorder: gzip events", gz);
      gzclose(gz);
      return fail(e);
    }
    // The hash covers what was read from the raw log, so the later check compares the copy with
    // its source.
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    count += n;
  }
  // Z_FINISH pushes the data still buffered in zlib and the gzip trailer to the descriptor.
  // Without it the fsync below would sync an incomplete stream.
  if (gzflush(gz, Z_FINISH) != Z_OK) {
    base::Error e = GzipError("debug recorder: close gzip writer", gz);
    gzclose(gz);
    return fail(e);
  }
  if (::fsync(out) != 0) {
    const int e = errno;
    gzclose(gz);
    return fail(WrapErrno("debug recorder: close compressed events", "sync " + tmp, e));
  }
  if (gzclose(gz) != Z_OK) return fail(base::Error("debug recorder: close compressed events: close failed"));
  // Verification comes before the older gzip file or the raw log is touched, so a bad copy costs
  // only the temporary file.
  if (auto st = verifyGzipFile(tmp, sha.FinalHex(), count); !st) return fail(st.error());
  const std::string gz_path = (dir / "events.jsonl.gz").string();
  // ENOENT is the usual case, where no earlier compressed log exists.
  if (::unlink(gz_path.c_str()) != 0 && errno != ENOENT) {
    return fail(WrapErrno("debug recorder: remove old compressed events", "remove " + gz_path, errno));
  }
  if (::rename(tmp.c_str(), gz_path.c_str()) != 0) {
    return fail(WrapErrno("debug recorder: rename compressed events", "rename " + tmp, errno));
  }
  ::close(raw);
  // The raw log goes last, when the copy already has its final name; if this fails, both files
  // remain and the error is returned.
  if (::unlink(path.c_str()) != 0)
    return tl::unexpected(WrapErrno("debug recorder: remove raw events", "remove " + path, errno));
  return base::Ok();
}

// Sets the top-level "trace_id" of a JSON file; its keys come back sorted.
base::Status writeTraceIDJSON(const std::string& path, const std::string& id) {
  // A blank path or id is no error: there is nothing to update, and SetTraceID goes on to its next
  // file.
  if (base::IsBlank(path) || base::IsBlank(id)) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return base::WrapErr(text.error(), "debug recorder: read file: {}");
  auto j = base::ParseJSON(*text);
  if (!j) return base::WrapErr(j.error(), "debug recorder: unmarshal json: {}");
  // The assignment below needs an object; nlohmann throws when a string key is used on an array,
  // for instance.
  if (!j->is_object()) return base::Err("debug recorder: unmarshal json: not an object");
  (*j)["trace_id"] = id;
  return writeJSONFile(path, base::OrderedJson(*j));
}

}  // namespace

// Takes ownership of events_fd; a negative value means a trace without an event log, for which
// Record does nothing.
Trace::Trace(std::string root, debugrecorder::Mode mode, base::Time started_at, std::string meta_path,
             std::string trace_ref, std::string trace_id, int events_fd, std::function<base::Time()> now)
    : root_(std::move(root)),
      mode_(std::move(mode)),
      started_at_(started_at),
      meta_path_(std::move(meta_path)),
      trace_ref_(std::move(trace_ref)),
      now_(std::move(now)),
      trace_id_(std::move(trace_id)),
      events_fd_(events_fd) {}

// Close sets the descriptor to -1, so this acts only on a trace that was never closed. Its raw
// event log then stays uncompressed.
Trace::~Trace() {
  if (events_fd_ >= 0) ::close(events_fd_);
}

// The caller must hold mu_ and have checked that the descriptor is open. Without a payload the key
// is left out, not written as null.
base::Status Trace::WriteRecordLocked(std::string_view kind, const std::optional<base::OrderedJson>& payload) {
  base::OrderedJson line = base::OrderedJson::object();
  line["time"] = now_().FormatRFC3339Nano();
  line["kind"] = std::string(kind);
  if (payload) line["payload"] = *payload;
  // One write per line on an append-only file: lines never interleave.
  if (auto st = base::WriteAll(events_fd_, base::EncodeJSON(line) + "\n"); !st) {
    return base::WrapErr(st.error(), "debug trace: write record: {}");
  }
  return base::Ok();
}

// A blank kind is an error even on a closed trace, as it is checked first. A record that arrives
// after Close is dropped and reported as Ok, so late callers do not fail.
base::Status Trace::Record(std::string_view kind, const std::optional<base::OrderedJson>& payload) {
  if (base::IsBlank(kind)) return base::Err("debug trace: empty kind");
  std::lock_guard lock(mu_);
  if (closed_ || events_fd_ < 0) return base::Ok();
  return WriteRecordLocked(kind, payload);
}

base::Status Trace::RecordText(std::string_view text) {
  return Record("text", base::OrderedJson(base::TrimmedCopy(text)));
}

base::Status Trace::RecordError(const std::optional<base::Error>& err) {
  if (!err) return base::Ok();
  return Record("error", base::OrderedJson(err->message()));
}

// Files are named by the SHA-256 of their bytes, so equal data shares one file while each
// reference keeps its own Name, which never becomes part of the path. Ref is set only if the file
// exists: in safe mode, for empty data or after Close the caller gets just hash, size and name.
base::Result<BlobRef> Trace::StoreBlob(std::string_view name, std::string_view data) {
  BlobRef ref{
      .SHA256 = base::Sha256Hex(data), .Size = static_cast<std::int64_t>(data.size()), .Name = base::TrimmedCopy(name)};
  if (mode_ == kModeSafe || data.empty()) return ref;
  std::lock_guard lock(mu_);
  if (closed_) return ref;
  const std::string rel = (stdfs::path("attachments") / ref.SHA256).string();
  const stdfs::path target = stdfs::path(root_) / rel;
  // A file under this name counts as complete, because it gets there only by the rename below,
  // after its bytes were written and synced.
  if (base::Exists(target)) {
    ref.Ref = rel;
    return ref;
  }
  const stdfs::path dir = target.parent_path();
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::WrapErr(st.error(), "debug trace: mkdir: {}");
  std::string tmp = (dir / "blob-XXXXXX").string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Err(WrapErrno("debug trace: temp file", "create " + tmp, errno));
  auto written = base::WriteAll(fd, data);
  // A failed sync is folded into the write result, so both failures share one clean-up.
  if (written && ::fsync(fd) != 0) written = base::Err(base::ErrnoError("sync " + tmp, errno));
  if (!written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::WrapErr(written.error(), "debug trace: write blob: {}");
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Err(WrapErrno("debug trace: close blob", "close " + tmp, e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // unlink may change errno, so it is saved first.
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Err(WrapErrno("debug trace: rename blob", "rename " + tmp, e));
  }
  ref.Ref = rel;
  return ref;
}

// Compares and stores the trimmed id. It does not look at closed_, so the id can still be set
// after Close.
base::Status Trace::SetTraceID(std::string_view id) {
  const std::string trimmed = base::TrimmedCopy(id);
  if (trimmed.empty()) return base::Ok();
  std::lock_guard lock(mu_);
  if (trimmed == trace_id_) return base::Ok();
  if (auto st = writeTraceIDJSON(meta_path_, trimmed); !st) return st;
  if (auto st = writeTraceIDJSON(trace_ref_, trimmed); !st) return st;
  // Updated only after both files were written: after a failure, a retry with the same id gets
  // past the comparison above and writes both again.
  trace_id_ = trimmed;
  return base::Ok();
}

base::Status Trace::Close(const TraceEnd& end) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  // Set before any step that can fail, so a second Close returns Ok and does nothing, even if the
  // first one returned an error.
  closed_ = true;
  // Record would drop this line, since closed_ is already set. Errors of the end line and of
  // result.json are ignored so that the log is still closed and compressed.
  if (events_fd_ >= 0) (void)WriteRecordLocked("trace.end", ToJSON(end));
  (void)writeJSONFile((stdfs::path(root_) / "result.json").string(), ToJSON(end));
  if (events_fd_ < 0) return base::Ok();
  // The member is cleared before the close, so the destructor cannot close the same descriptor
  // number a second time.
  const int fd = std::exchange(events_fd_, -1);
  if (::close(fd) != 0) return base::Err(base::ErrnoError("debug recorder: close events", errno));
  return compressEventsFile((stdfs::path(root_) / "events.jsonl").string());
}

}  // namespace brindell::service::work::debugrecorder
