#include "skillcontrol/command/output.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "platform/process/process.h"
#include "skillcontrol/server.h"
#include "skillcontrol/service/sandbox_caller.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brindell::skillcontrol {
namespace {

constexpr std::string_view kCodeUnavailable = "unavailable";
constexpr std::string_view kCodeOperationFailed = "operation_failed";
constexpr std::string_view kCodeOutputFailed = "output_failed";

// A value as a generic decoder reads it: keys of every object sorted by
// their bytes, every number a double.
base::OrderedJson AsDecoded(const base::OrderedJson& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const base::OrderedJson*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    base::OrderedJson out = base::OrderedJson::object();
    for (const auto& [key, value] : members) out[key] = AsDecoded(*value);
    return out;
  }
  if (v.is_array()) {
    base::OrderedJson out = base::OrderedJson::array();
    for (const auto& e : v) out.push_back(AsDecoded(e));
    return out;
  }
  if (v.is_number()) return base::OrderedJson(v.get<double>());
  return v;
}

// The operation record's fields this layer reads; false when v is no object
// or one of them has another type.
bool ReadOperation(const base::OrderedJson& v, FoundOperation* out) {
  if (!v.is_object()) return false;
  FoundOperation op;
  for (auto [key, field] : {std::pair{"id", &op.ID}, std::pair{"kind", &op.Kind}, std::pair{"status", &op.Status},
                            std::pair{"error", &op.Error}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *field = it->get<std::string>();
  }
  *out = std::move(op);
  return true;
}

bool IsTerminal(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled" || status == "interrupted";
}

base::Status WriteStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    const int err = errno;
    std::clearerr(stdout);
    return tl::unexpected(base::ErrnoError("write /dev/stdout", err));
  }
  return base::Ok();
}

base::Status MakeMissingFolders(const std::filesystem::path& parent) {
  std::error_code ec;
  if (parent.empty() || std::filesystem::is_directory(parent, ec)) return base::Ok();
  // Each missing folder on the way gets 0750 (before the umask).
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = parent; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) {
      return tl::unexpected(base::ErrnoError("mkdir " + it->string(), errno));
    }
  }
  return base::Ok();
}

base::Status CopyBytes(int in, const std::string& from, int out, const std::string& to) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return base::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(base::ErrnoError("read " + from, errno));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return tl::unexpected(base::ErrnoError("write " + to, errno));
      done += w;
    }
  }
}

// Writes the bytes of in into a FIFO or a character device opened by name:
// there is no file to replace there, and a shell user's "--output
// /dev/stdout" or "--output fifo" means the stream itself. A FIFO without a
// reader waits for one, as a shell redirection does. A write that fails
// (/dev/full) is the command's failure.
base::Status WriteInPlace(int in, const std::string& from, const std::string& to, const struct stat& seen) {
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!out) return tl::unexpected(base::ErrnoError("open " + to, errno));
  struct stat opened {};
  if (::fstat(out.get(), &opened) != 0) return tl::unexpected(base::ErrnoError("stat " + to, errno));
  // What was opened is what was looked at: a name swapped for a file in
  // between is not written over from its start.
  if ((opened.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    return base::Err("output {} changed while it was opened", to);
  }
  if (auto st = CopyBytes(in, from, out.get(), to); !st) return st;
  if (::close(out.release()) != 0 && errno != EINTR) return tl::unexpected(base::ErrnoError("close " + to, errno));
  return base::Ok();
}

// Copies from to to. A regular file or a missing name gets a temporary file
// beside it, renamed into place: the target is never truncated first, so an
// output that names the source itself (directly or through links) cannot
// empty it, and a failed copy leaves the old target whole. A target that is
// a link to a regular file, or a dangling one, has the file it names
// replaced and the link kept, as writing through it would. A FIFO or a
// character device (/dev/null, /dev/stdout, a terminal) is written in
// place and keeps its type; anything else (a folder, a socket, a block
// device) is refused: renaming over it would destroy it, and writing an
// image onto a disk is no output.
base::Status WriteTarget(int in, const struct stat& source, const std::string& from, const std::string& to);

base::Status CopyFile(const std::string& from, const std::string& to) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return tl::unexpected(base::ErrnoError("open " + from, errno));
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return tl::unexpected(base::ErrnoError("stat " + from, errno));
  return WriteTarget(in.get(), source, from, to);
}

// Writes bytes to to as CopyFile writes a file there, from a file of
// memory that names nothing on disk.
base::Status WriteBytes(std::string_view bytes, const std::string& from, const std::string& to) {
  platform::UniqueFd in(::memfd_create("brindell-artifact", MFD_CLOEXEC));
  if (!in) return tl::unexpected(base::ErrnoError("hold " + from, errno));
  if (auto st = base::WriteAll(in.get(), bytes); !st) return st;
  struct stat source {};
  if (::lseek(in.get(), 0, SEEK_SET) != 0 || ::fstat(in.get(), &source) != 0) {
    return tl::unexpected(base::ErrnoError("hold " + from, errno));
  }
  return WriteTarget(in.get(), source, from, to);
}

// The rest of CopyFile: in (read from its start) is written to to.
base::Status WriteTarget(int in, const struct stat& source, const std::string& from, const std::string& to) {
  struct stat existing {};
  const bool exists = ::stat(to.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return tl::unexpected(base::ErrnoError("stat " + to, errno));
  if (exists) {
    switch (existing.st_mode & S_IFMT) {
      case S_IFREG:
        break;
      case S_IFIFO:
      case S_IFCHR:
        return WriteInPlace(in, from, to, existing);
      case S_IFDIR:
        return base::Err("output {} is a folder; --output takes a file name", to);
      case S_IFSOCK:
        return base::Err("output {} is a socket; --output takes a file, a FIFO or a character device", to);
      default:
        return base::Err("output {} is a block device or another special file; --output takes a file, a FIFO or a "
                         "character device",
                         to);
    }
    if (existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) return base::Ok();
  }

  std::filesystem::path target(to);
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(target, ec);
    if (ec) return tl::unexpected(base::Error(fmt::format("resolve {}: {}", to, ec.message())));
    // A link whose text names no path (a descriptor link of /proc) cannot be
    // replaced by a rename: the name resolved to must be the file seen.
    struct stat at {};
    const bool same = exists ? ::stat(resolved.c_str(), &at) == 0 && at.st_dev == existing.st_dev &&
                                   at.st_ino == existing.st_ino
                             : ::lstat(resolved.c_str(), &at) != 0 && errno == ENOENT;
    if (!same) return base::Err("output {} is a link that names no file to replace", to);
    target = std::move(resolved);
  }
  // An existing target keeps its mode; a new one is 0666 less the umask,
  // which creating the temporary file with 0666 applies.
  std::optional<mode_t> keep_mode;
  if (exists) keep_mode = existing.st_mode & 07777;
  if (auto st = MakeMissingFolders(target.parent_path()); !st) return st;

  const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const std::string temp = (folder / ("." + target.filename().string() + "." + base::NewUUID() + ".tmp")).string();
  platform::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return tl::unexpected(base::ErrnoError("create " + temp, errno));
  base::Status result = CopyBytes(in, from, out.get(), to);
  if (result && keep_mode && ::fchmod(out.get(), *keep_mode) != 0) {
    result = tl::unexpected(base::ErrnoError("chmod " + temp, errno));
  }
  if (result && ::fsync(out.get()) != 0) result = tl::unexpected(base::ErrnoError("sync " + temp, errno));
  out.reset();
  // The name is looked at once more just before the rename: a special file
  // made there meanwhile is left alone.
  if (result) {
    struct stat now {};
    if (::lstat(target.c_str(), &now) == 0 ? !S_ISREG(now.st_mode) : errno != ENOENT) {
      result = base::Err("output {} changed while it was written; it is left as it is", to);
    }
  }
  if (result && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = tl::unexpected(base::ErrnoError("rename " + temp + " to " + target.string(), errno));
  }
  if (!result) ::unlink(temp.c_str());
  return result;
}

// The objects of result that name a file by a non-empty "path", in the
// order they are written; an object with a path is not looked into.
void CollectArtifacts(base::OrderedJson& j, std::vector<base::OrderedJson*>& out) {
  if (j.is_array()) {
    for (auto& e : j) CollectArtifacts(e, out);
    return;
  }
  if (!j.is_object()) return;
  auto path = j.find("path");
  if (path != j.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
    out.push_back(&j);
    return;
  }
  for (auto& [key, value] : j.items()) CollectArtifacts(value, out);
}

bool CameBack(const base::OrderedJson& artifact) {
  auto content = artifact.find("content_base64");
  return content != artifact.end() && content->is_string();
}

// Writes one returned artifact to target and makes the record name it.
base::Status SaveReturned(base::OrderedJson& artifact, const std::string& target) {
  const std::string from = artifact["path"].get<std::string>();
  auto bytes = base::Base64Decode(artifact["content_base64"].get_ref<const std::string&>());
  if (!bytes) return base::WrapErr(bytes.error(), "read the content of artifact {}: {}", from);
  if (auto st = WriteBytes(*bytes, from, target); !st) return st;
  std::error_code ec;
  const std::filesystem::path written = std::filesystem::absolute(target, ec);
  artifact["path"] = ec ? target : written.lexically_normal().string();
  artifact.erase("content_base64");
  return base::Ok();
}

// What a sandboxed command is handed: the returned files written where it
// can read them, or, with output, the reason the first is not there.
base::Status DeliverArtifacts(Response& resp, const std::string& output) {
  std::vector<base::OrderedJson*> artifacts;
  if (resp.Result) CollectArtifacts(*resp.Result, artifacts);
  const bool returned = std::any_of(artifacts.begin(), artifacts.end(), [](auto* a) { return CameBack(*a); });
  if (!returned && !dialsSandboxSocket()) {
    return output.empty() ? base::Ok() : copyFirstArtifact(resp.Result, output);
  }
  return saveReturnedArtifacts(resp.Result, output);
}

}  // namespace

bool dialsSandboxSocket() {
  const char* named = std::getenv(std::string(kSkillSocketEnv).c_str());
  return named != nullptr && named[0] == '/';
}

base::Status saveReturnedArtifacts(std::optional<base::OrderedJson>& result, const std::string& output) {
  std::vector<base::OrderedJson*> artifacts;
  if (result) CollectArtifacts(*result, artifacts);
  if (!output.empty()) {
    if (artifacts.empty()) return base::Err("response did not contain an artifact");
    if (!CameBack(*artifacts.front())) {
      // Its path is the desktop process's, which a sandboxed command does
      // not see; whatever lies there in its view is not the artifact.
      return base::Err("artifact {} did not come back with the answer (at most {} bytes of files do); it stays in "
                       "the desktop process's data folder",
                       std::filesystem::path((*artifacts.front())["path"].get<std::string>()).filename().string(),
                       kSandboxAnswerContentLimit);
    }
  }
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    base::OrderedJson& artifact = *artifacts[i];
    if (!CameBack(artifact)) continue;
    std::string target = i == 0 ? output : "";
    if (target.empty()) {
      const std::string name = std::filesystem::path(artifact["path"].get<std::string>()).filename().string();
      if (name.empty() || name == "." || name == "..") {
        return base::Err("artifact {} has no file name", artifact["path"].get<std::string>());
      }
      target = name;
    }
    if (auto st = SaveReturned(artifact, target); !st) return st;
  }
  return base::Ok();
}

base::Error CLIError(int code) {
  return base::Error(std::string(kCLIErrorText)).WithDetail(std::make_shared<base::ExitStatus>(code));
}

CommandIO DefaultCommandIO() {
  CommandIO io;
  io.write = &WriteStdout;
  io.caller = &call;
  io.clock = base::SteadyClock();
  return io;
}

base::Result<Response> call(const base::Context& ctx, const std::string& operation, const base::OrderedJson& input) {
  Request req{.Version = kProtocolVersion,
              .RequestID = base::NewUUID(),
              .Operation = operation,
              .TimeoutSeconds = kDefaultTimeoutSeconds,
              .Input = input};
  auto home = config::UserHomeDir();
  if (!home) {
    return base::WrapErr(home.error(), "brindell desktop process is not running or skill control is unavailable: {}");
  }
  return Call(ctx, config::DefaultDataDirForHome(*home), req);
}

std::string formatResponse(const Response& resp) {
  Response shown = resp;
  if (shown.Result) shown.Result = AsDecoded(*shown.Result);
  return EncodeDocument(shown);
}

base::Status printResponse(const CommandIO& io, const Response& resp) {
  if (auto st = io.write(formatResponse(resp)); !st) return st;
  if (!resp.OK) return tl::unexpected(CLIError(4));
  return base::Ok();
}

base::Status printCLIError(const CommandIO& io, int exit_status, std::string_view code, std::string_view message) {
  Response resp = NewErrorResponse("", code, base::Error(std::string(message)));
  (void)io.write(formatResponse(resp));
  return tl::unexpected(CLIError(exit_status));
}

base::Status callAndPrint(const CommandIO& io, const std::string& operation, const base::OrderedJson& input,
                          const std::string& output) {
  auto resp = io.caller(base::Context(), operation, input);
  if (!resp) return printCLIError(io, 3, kCodeUnavailable, resp.error().message());
  if (resp->OK) {
    if (auto st = DeliverArtifacts(*resp, output); !st) {
      return printCLIError(io, 4, kCodeOutputFailed, st.error().message());
    }
  }
  return printResponse(io, *resp);
}

base::Status callAndPrintFirst(const CommandIO& io, const std::string& operation, const base::OrderedJson& input) {
  auto resp = io.caller(base::Context(), operation, input);
  if (!resp) return printCLIError(io, 3, kCodeUnavailable, resp.error().message());
  return printResponse(io, *resp);
}

base::Result<Response> waitForOperationStatus(const base::Context& ctx, const std::string& id, std::string_view kind,
                                              std::chrono::nanoseconds limit, std::chrono::nanoseconds interval,
                                              const Caller& caller, const base::Clock& clock) {
  if (!caller) return base::Err("skill control caller is unavailable");
  const base::Clock::TimePoint deadline = clock.Now() + limit;
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  // The context's end wakes the wait between two polls.
  std::mutex mu;
  std::condition_variable_any cv;
  bool ended = false;
  const std::uint64_t callback = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  struct Unregister {
    const base::Context& ctx;
    std::uint64_t id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{ctx, callback};

  const base::OrderedJson input{{"id", id}, {"kind", std::string(kind)}};
  for (;;) {
    auto resp = caller(ctx, "operations.status", input);
    if (!resp) return resp;
    if (!resp->OK || operationResponseIsTerminal(resp->Result)) return resp;
    if (clock.Now() > deadline) {
      return base::Err("operation {} did not finish within {}", id, base::FormatDuration(limit));
    }
    std::unique_lock lock(mu);
    clock.WaitUntil(cv, lock, std::stop_token(), clock.Now() + interval, [&] { return ended; });
    lock.unlock();
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  }
}

bool operationResponseIsTerminal(const std::optional<base::OrderedJson>& result) {
  FoundOperation op;
  return result && ReadOperation(*result, &op) && IsTerminal(op.Status);
}

bool operationFromResult(const std::optional<base::OrderedJson>& result, FoundOperation* out) {
  if (!result || !result->is_object()) return false;
  auto it = result->find("operation");
  if (it == result->end()) return false;
  FoundOperation op;
  if (!ReadOperation(*it, &op) || op.ID.empty()) return false;
  *out = std::move(op);
  return true;
}

Response finalizeOperationResponse(Response resp, std::string_view what) {
  if (!resp.OK || !resp.Result) return resp;
  FoundOperation op;
  if (!ReadOperation(*resp.Result, &op) || op.ID.empty() || op.Status == "completed") return resp;
  resp.OK = false;
  resp.Error = Error{.Code = std::string(kCodeOperationFailed),
                     .Message = !op.Error.empty()
                                    ? op.Error
                                    : fmt::format("{} operation ended with status {}", what, base::Quote(op.Status))};
  return resp;
}

bool modelDownloadInProgress(const std::optional<base::OrderedJson>& result) {
  if (!result || !result->is_object()) return false;
  auto text_is = [](const base::OrderedJson& obj, const char* key, std::initializer_list<std::string_view> values) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    const std::string& s = it->get_ref<const std::string&>();
    return std::find(values.begin(), values.end(), s) != values.end();
  };
  if (text_is(*result, "operation", {"in_progress"})) return true;
  if (auto m = result->find("model"); m != result->end() && text_is(*m, "status", {"downloading", "installing"})) {
    return true;
  }
  if (auto d = result->find("download");
      d != result->end() && text_is(*d, "status", {"queued", "running", "cancelling"})) {
    return true;
  }
  return false;
}

base::Status copyFirstArtifact(const std::optional<base::OrderedJson>& result, const std::string& output) {
  const base::OrderedJson value = result.value_or(base::OrderedJson());
  // An array of artifacts, or one artifact; null reads as no artifact at all.
  const base::OrderedJson* first = nullptr;
  if (value.is_array()) {
    if (!value.empty()) first = &value[0];
  } else if (value.is_object()) {
    first = &value;
  } else if (!value.is_null()) {
    return base::Err("read artifact reference: the result is neither an artifact nor a list of them");
  }
  std::string path;
  if (first != nullptr && !first->is_null()) {
    if (!first->is_object()) return base::Err("read artifact reference: the first element is not an object");
    auto it = first->find("path");
    if (it != first->end() && !it->is_null()) {
      if (!it->is_string()) return base::Err("read artifact reference: \"path\" is not a string");
      path = it->get<std::string>();
    }
  }
  if (path.empty()) return base::Err("response did not contain an artifact");
  return CopyFile(path, output);
}

base::Status runFollowedStart(const CommandIO& io, const std::string& operation, const base::OrderedJson& input,
                              std::string_view kind, std::string_view what) {
  auto first = io.caller(base::Context(), operation, input);
  if (!first) return printCLIError(io, 3, kCodeUnavailable, first.error().message());
  if (!first->OK) return printResponse(io, *first);
  FoundOperation op;
  if (!operationFromResult(first->Result, &op) || base::IsBlank(op.ID)) {
    return printCLIError(io, 4, kCodeOperationFailed, fmt::format("{} did not return an operation id", what));
  }
  auto done = waitForOperationStatus(base::Context(), op.ID, kind, io.wait_limit, io.poll_interval, io.caller,
                                     *io.clock);
  if (!done) return printCLIError(io, 3, kCodeUnavailable, done.error().message());
  return printResponse(io, finalizeOperationResponse(std::move(*done), what));
}

base::Status runDownloadWait(const CommandIO& io, const base::OrderedJson& input) {
  auto first = io.caller(base::Context(), "models.download", input);
  if (!first) return printCLIError(io, 3, kCodeUnavailable, first.error().message());
  if (!first->OK) return printResponse(io, *first);
  const base::Clock::TimePoint deadline = io.clock->Now() + io.wait_limit;
  std::mutex mu;
  std::condition_variable_any cv;
  while (io.clock->Now() < deadline) {
    {
      std::unique_lock lock(mu);
      io.clock->WaitUntil(cv, lock, std::stop_token(), io.clock->Now() + io.poll_interval, [] { return false; });
    }
    auto status = io.caller(base::Context(), "models.status", input);
    if (!status) return printCLIError(io, 3, kCodeUnavailable, status.error().message());
    if (!status->OK || !modelDownloadInProgress(status->Result)) return printResponse(io, *status);
  }
  return printCLIError(io, 4, "deadline_exceeded", "model download did not finish within 24 hours");
}

base::Status runStatusWait(const CommandIO& io, const std::string& id, std::string_view kind) {
  auto done = waitForOperationStatus(base::Context(), id, kind, io.wait_limit, io.poll_interval, io.caller, *io.clock);
  if (!done) return printCLIError(io, 3, kCodeUnavailable, done.error().message());
  if (done->OK) {
    if (auto st = DeliverArtifacts(*done, ""); !st) return printCLIError(io, 4, kCodeOutputFailed, st.error().message());
  }
  return printResponse(io, *done);
}

}  // namespace brindell::skillcontrol
