/*
 * Stores user-facing deliverables as versioned artifacts of a Work session, by two routes that
 * share one scheme of addresses, names and MIME types. A tool call runs through
 * WorkArtifactSaveTool into saveWorkArtifact, which settles name, type and content in that order,
 * since each step uses the one before. Its content is inline text or, for binary kinds, a data URL
 * or an absolute path the command policy allows. Skill media arrive as file paths, and
 * saveSkillMediaArtifactsToWork gives them generated names. Both routes read files through
 * ReadCappedFile, so size and file kind are judged in one place.
 */
#include "service/work/artifact/artifact.h"

#include "agent/agent/invocation.h"
#include "agent/artifact/fs/service.h"
#include "agent/model/schema.h"
#include "agent/tool/function_tool.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "net/http/multipart.h"
#include "net/http/static.h"
#include "service/work/gwproto/gwproto.h"
#include "service/work/octool/exec/policy.h"
#include "service/work/workspace/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <utility>

namespace brindell::service::work {

namespace {

using agent::artifact::SessionInfo;

// The answer when neither the stated type nor the name's extension tells the type.
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The types the name's extension gets ahead of the fixed table of net,
// which is the same on every machine.
struct MimeRow {
  // With its dot and in lower case, because the lookup compares it with an extension already put
  // in lower case.
  std::string_view ext;
  std::string_view type;
};
constexpr MimeRow kOwnMimeTypes[] = {
    {".md", "text/markdown; charset=utf-8"},      {".markdown", "text/markdown; charset=utf-8"},
    {".yml", "application/yaml; charset=utf-8"},  {".yaml", "application/yaml; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
};

// The extensions whose content may be a data URL or a file path.
constexpr std::string_view kBinaryExtensions[] = {".avif", ".bmp", ".gif", ".ico",  ".jpeg", ".jpg",
                                                  ".pdf",  ".png", ".tif", ".tiff", ".webp"};

// The token characters of HTTP header grammar. The slash is not among them, which is what lets
// ParsedMediaType reject stray slashes.
bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty text is no token, so a type with nothing on one side of its slash, such as "text/", is
// refused.
bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// The media type of text in lower case without parameters, when it is a
// well-formed "type/subtype" with well-formed parameters.
std::optional<std::string> ParsedMediaType(std::string_view text) {
  auto mt = net::ParseMediaType(text);
  if (!mt) return std::nullopt;
  const std::size_t slash = mt->type.find('/');
  // The split is at the first slash, so a second one falls into the subtype half and fails there:
  // "a/b/c" is tested as "a" and "b/c".
  if (!IsToken(std::string_view(mt->type).substr(0, slash)) || !IsToken(std::string_view(mt->type).substr(slash + 1))) {
    return std::nullopt;
  }
  return mt->type;
}

// ParsedMediaType, else the trimmed text, in lower case.
std::string MediaTypeOrText(std::string_view text) {
  // A text that does not parse still comes back in a comparable form, so callers can test it for a
  // prefix such as "image/" without handling a failure.
  if (auto parsed = ParsedMediaType(text)) return *parsed;
  return base::ToLowerASCII(base::TrimSpace(text));
}

// ---- reading files under a size cap ----

enum class FileProblem { kNone, kMissing, kStat, kNotRegular, kTooLarge, kRead };

// data is filled only when problem is kNone. kMissing carries an error as well, and
// saveSkillMediaArtifactsToWork relies on that; kNotRegular and kTooLarge carry none, so error
// must not be dereferenced for them.
struct FileRead {
  FileProblem problem = FileProblem::kNone;
  std::string data;
  std::optional<base::Error> error;  // the cause of kStat and kRead
};

// The bytes of the regular file at path (links followed), judged by its
// size before anything is read; reading stops as soon as it passes limit,
// so a file that grows meanwhile is refused too. Opening never blocks: a
// path swapped for a FIFO after the stat is found out by fstat.
FileRead ReadCappedFile(const std::string& path, std::uint64_t limit) {
  FileRead out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the message below may call functions that change errno.
    const int err = errno;
    // ENOTDIR means that a parent in the path is a plain file, so the path cannot exist either and
    // counts as missing.
    out.problem = err == ENOENT || err == ENOTDIR ? FileProblem::kMissing : FileProblem::kStat;
    out.error = base::ErrnoError("stat " + path, err);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.problem = FileProblem::kNotRegular;
    return out;
  }
  // A file of exactly limit bytes is still accepted; the check in the read loop draws the same
  // line.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    out.problem = FileProblem::kTooLarge;
    return out;
  }
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    out.problem = FileProblem::kRead;
    out.error = base::ErrnoError("open " + path, errno);
    return out;
  }
  struct stat opened {};
  // The descriptor is judged again because the path may name another file by now. A failing fstat
  // is reported as kNotRegular too, without an error.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    out.problem = FileProblem::kNotRegular;
    return out;
  }
  // Only a hint to save reallocations. The size may have changed since the first stat, so the
  // reservation is held to limit.
  out.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(opened.st_size, limit)));
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read; nothing is lost, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.problem = FileProblem::kRead;
      out.error = base::ErrnoError("read " + path, errno);
      break;
    }
    if (n == 0) break;
    // Tested before the append, so data never holds more than limit bytes. With a limit of 100, 90
    // bytes held and 20 just read, 110 is over and the file is refused.
    if (out.data.size() + static_cast<std::size_t>(n) > limit) {
      out.problem = FileProblem::kTooLarge;
      break;
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A failure halfway leaves partial bytes behind; they are dropped so that no caller can take
  // them for the whole file.
  if (out.problem != FileProblem::kNone) out.data.clear();
  return out;
}

// True when the command policy would refuse a command naming path.
bool ProtectedPath(const std::string& path) {
  octool::CommandRequest probe;
  probe.Command = path;
  return octool::blocksSensitivePathRequest(probe);
}

// Requires two hex digits after each percent sign. The error quotes at most three characters from
// the bad spot, fewer at the end of the text.
base::Status CheckQueryEscapes(std::string_view s) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first and guards the two index reads: in "a%4" the sign is at 1, and 1
    // + 2 reaches the size of 3, so it is refused without reading past the end.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) {
      return base::Err("invalid URL escape {}", base::Quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
    }
    // Steps over the two digits, and the loop moves past the last of them. In "%2541" the escape
    // is "%25", and "41" is then plain text.
    i += 2;
  }
  return base::Ok();
}

// Shared by the data URL and the file path, so both report the limit in the same words.
base::Error FileLimitError() {
  return base::Error(fmt::format("artifact file content exceeds the {} byte limit", kWorkArtifactFileLimit));
}

// ---- the tool ----

class WorkArtifactSaveTool : public agent::tool::CallableTool {
 public:
  WorkArtifactSaveTool() {
    decl_.name = std::string(kWorkArtifactToolName);
    decl_.description =
        "Save a reusable user-facing deliverable as a versioned Work artifact. Use this for completed reports, "
        "markdown documents, HTML pages, code snippets, JSON, or other file-like outputs. Provide the complete "
        "final content and a filename without directories. The saved artifact appears in Work Outputs.";
    decl_.input_schema = agent::model::SchemaToJSON(agent::tool::SchemaFor<workArtifactSaveRequest>(
        {{"name", "Filename for the user-facing deliverable, such as report.md or summary.html"},
         {"content", "Complete artifact content to save"},
         {"mime_type", "Optional MIME type, such as text/markdown or text/html"}}));
  }

  agent::tool::ToolDeclaration Declaration() const override { return decl_; }

  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override {
    workArtifactSaveRequest req;
    // Null arguments leave req at its defaults, to be judged by the checks of saveWorkArtifact.
    // Anything else has to pass the strict reader first.
    if (!args.is_null()) {
      if (auto st = base::ReadJSONStrict(args, req); !st) return base::WrapErr(st.error(), "invalid args: {}");
    }
    auto text = saveWorkArtifact(ctx, req);
    if (!text) return tl::unexpected(text.error());
    return base::Json(std::move(*text));
  }

 private:
  agent::tool::ToolDeclaration decl_;
};

// ---- skill media ----

std::string FirstNonEmptyString(std::initializer_list<std::string_view> values) {
  // Blank values count as empty. The result is a trimmed copy, so it does not depend on the views
  // passed in.
  for (std::string_view v : values) {
    if (std::string_view t = base::TrimSpace(v); !t.empty()) return std::string(t);
  }
  return "";
}

// The id's letters, digits, "_" and "-", at most 48 of them.
std::string SanitizeWorkArtifactNamePart(std::string_view id) {
  std::string out;
  for (char c : id) {
    // The cap counts the characters kept, not those read, so dropped ones use up no room:
    // "run:42/a" becomes "run42a", six of the 48.
    if (out.size() == 48) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out += c;
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<agent::artifact::Service>> newWorkArtifactService(const std::string& cache_dir) {
  // A blank folder would make the joined path relative, and the artifacts would land below
  // whatever the current directory is.
  if (base::IsBlank(cache_dir)) return base::Err("create work artifact directory: no work cache folder");
  const std::filesystem::path root = std::filesystem::path(cache_dir) / kWorkArtifactDirName;
  if (auto st = base::MakeDirs(root, 0750); !st) return base::WrapErr(st.error(), "create work artifact directory: {}");
  auto service = agent::artifact::fs::NewService(root.string());
  if (!service) return base::WrapErr(service.error(), "create work artifact service: {}");
  return std::shared_ptr<agent::artifact::Service>(std::move(*service));
}

// ---- addresses, names and types ----

bool IsWorkArtifactPathElement(std::string_view thread_id) {
  // The id must name exactly one path element, neither empty nor a step to the same or the parent
  // folder. The explicit length 3 keeps the NUL in the searched set; without it the literal would
  // end there.
  return !thread_id.empty() && thread_id != "." && thread_id != ".." &&
         thread_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

SessionInfo workArtifactSessionInfo(std::string_view thread_id) {
  // Both ways of saving build their address here, so the tool and the skill media of one thread
  // share a session. The user id is empty when none can be resolved.
  return SessionInfo{.app_name = std::string(kWorkArtifactAppName),
                     .user_id = resolveWorkUserID().value_or(""),
                     .session_id = base::TrimmedCopy(thread_id)};
}

base::Result<std::string> normalizeWorkArtifactName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return base::Err("artifact name is required");
  // A drive prefix ("C:report.md") would leave the name's folder on Windows;
  // it is refused here too, so the same names are valid everywhere.
  const bool drive = trimmed.size() >= 2 && trimmed[1] == ':' &&
                     ((trimmed[0] >= 'a' && trimmed[0] <= 'z') || (trimmed[0] >= 'A' && trimmed[0] <= 'Z'));
  // The length is counted in bytes after trimming. Only a letter before the colon makes a drive,
  // so "1:a.md" passes this test while "C:a.md" does not.
  if (trimmed.size() > kWorkArtifactMaxNameBytes || drive ||
      trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Err("artifact name must be a filename without directories");
  }
  return std::string(trimmed);
}

std::string WorkArtifactExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // A separator after the last dot means that the dot belongs to a folder: "v1.2/readme" has no
  // extension, while "report.tar.gz" gives ".gz".
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

std::string normalizeWorkArtifactMIMEType(std::string_view name, std::string_view mime_type) {
  if (auto parsed = ParsedMediaType(base::TrimSpace(mime_type))) return *parsed;
  const std::string ext = base::ToLowerASCII(WorkArtifactExtension(name));
  if (ext.empty()) return std::string(kTextPlain);
  for (const MimeRow& row : kOwnMimeTypes) {
    if (row.ext == ext) return std::string(row.type);
  }
  std::string registered = net::MimeTypeByName(ext);
  return registered.empty() ? std::string(kTextPlain) : registered;
}

// ---- content ----

bool workArtifactShouldReadContentPath(std::string_view name, std::string_view mime_type) {
  // Type or extension alone is enough, so "chart.png" declared as plain text qualifies too. A true
  // result only permits the two readers to try: SVG markup sent as "image/svg+xml" matches neither
  // and stays inline.
  const std::string type = MediaTypeOrText(mime_type);
  if (base::HasPrefix(type, "image/") || base::HasPrefix(type, "audio/") || base::HasPrefix(type, "video/") ||
      type == "application/pdf") {
    return true;
  }
  const std::string ext = base::ToLowerASCII(WorkArtifactExtension(name));
  return std::find(std::begin(kBinaryExtensions), std::end(kBinaryExtensions), ext) != std::end(kBinaryExtensions);
}

// There are three outcomes: no value when the content is not a data URL, so the caller may try
// something else; an error when it is one but is malformed or too large; otherwise the decoded
// bytes.
base::Result<std::optional<std::string>> decodeWorkArtifactDataURL(std::string_view content) {
  const std::string_view text = base::TrimSpace(content);
  constexpr std::string_view kScheme = "data:";
  if (text.size() < kScheme.size() || !base::EqualFoldASCII(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return base::Err("artifact data URL is missing a payload");
  const std::string_view header = text.substr(kScheme.size(), comma - kScheme.size());
  std::string_view payload = text.substr(comma + 1);
  bool is_base64 = false;
  for (const std::string& piece : base::Split(header, ";")) {
    // The marker counts in any position and letter case. The media type in the header is not used;
    // the artifact's type comes from the request.
    if (base::EqualFoldASCII(base::TrimSpace(piece), "base64")) is_base64 = true;
  }
  // Base64 wrapped into lines reads as one run, as standard decoders take it.
  std::string unwrapped;
  if (is_base64 && payload.find_first_of("\r\n") != std::string_view::npos) {
    unwrapped.reserve(payload.size());
    std::copy_if(payload.begin(), payload.end(), std::back_inserter(unwrapped),
                 [](char c) { return c != '\r' && c != '\n'; });
    // payload now points into unwrapped, which is why that string is declared outside this block
    // and must stay unchanged until the decoding is done.
    payload = unwrapped;
  }
  // The decoded size is known from the payload alone, so an oversized one
  // is refused before its bytes are made.
  std::size_t decoded_size = 0;
  if (is_base64) {
    std::size_t padding = 0;
    while (padding < 2 && padding < payload.size() && payload[payload.size() - 1 - padding] == '=') ++padding;
    // Four characters carry three bytes, less the padding: "QUJDRA==" has 8 characters, so 8 / 4 *
    // 3 = 6, minus 2 gives the 4 bytes of "ABCD".
    decoded_size = payload.size() / 4 * 3;
    // The min keeps the unsigned value from wrapping: a payload of just "==" counts 0 bytes and 2
    // of padding.
    decoded_size -= std::min(decoded_size, padding);
  } else {
    const auto escapes = static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '%'));
    // Each escape turns three characters into one byte, so "a%20b" counts 5 - 2 = 3. For a
    // malformed "%%" the min stops at 0 instead of wrapping, and the escape check below refuses
    // it.
    decoded_size = payload.size() - std::min(payload.size(), 2 * escapes);
  }
  if (decoded_size > kWorkArtifactFileLimit) return tl::unexpected(FileLimitError());
  std::string data;
  if (is_base64) {
    auto decoded = gwproto::DecodeStrictBase64(payload);
    if (!decoded) return base::WrapErr(decoded.error(), "decode artifact data URL: {}");
    data = std::move(*decoded);
  } else {
    // Checked before decoding, so a broken escape ends in an error here and not in altered bytes
    // in the artifact.
    if (auto st = CheckQueryEscapes(payload); !st) return base::WrapErr(st.error(), "decode artifact data URL: {}");
    data = net::PercentDecode(payload, true);
  }
  if (data.empty()) return base::Err("artifact data URL payload is empty");
  // The earlier figure was worked out from the payload's length; this one tests the bytes really
  // produced.
  if (data.size() > kWorkArtifactFileLimit) return tl::unexpected(FileLimitError());
  return std::optional<std::string>(std::move(data));
}

base::Result<std::optional<std::string>> readWorkArtifactContentFile(std::string_view content) {
  std::string_view text = base::TrimSpace(content);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  // Only a single line starting with a slash is taken for a path. Anything else gives no value,
  // and the caller treats the content as inline text. From here on each failure is an error, so a
  // mistyped path is not saved as if it were the deliverable.
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos || text.front() != '/') {
    return std::nullopt;
  }
  const std::string path(text);
  const std::string quoted = base::Quote(path);
  // The path as written is judged before the disk is touched, so a protected one gets the same
  // answer whether or not it exists.
  if (ProtectedPath(path)) return base::Err("artifact content path {} is not allowed", quoted);
  // The policy judges the file that would be read, wherever links lead.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return base::Err("artifact content path {} does not exist", quoted);
    return base::WrapErr(base::ErrnoError("stat " + path, err), "stat artifact content path {}: {}", quoted);
  }
  const std::string real(resolved);
  // realpath allocated this buffer with malloc because it was given a null one, so it has to go
  // back through free, after the copy above is made.
  std::free(resolved);
  if (ProtectedPath(real)) return base::Err("artifact content path {} is not allowed", quoted);

  // Reads real and not path, since real is the name the policy has just judged.
  FileRead file = ReadCappedFile(real, kWorkArtifactFileLimit);
  switch (file.problem) {
    case FileProblem::kNone:
      return std::optional<std::string>(std::move(file.data));
    case FileProblem::kMissing:
      return base::Err("artifact content path {} does not exist", quoted);
    case FileProblem::kStat:
      return base::WrapErr(*file.error, "stat artifact content path {}: {}", quoted);
    case FileProblem::kNotRegular:
      return base::Err("artifact content path {} is not a regular file", quoted);
    case FileProblem::kTooLarge:
      return tl::unexpected(FileLimitError());
    // Leaves the switch for the return below, which dereferences error; ReadCappedFile sets one in
    // both places where it reports kRead.
    case FileProblem::kRead:
      break;
  }
  return base::WrapErr(*file.error, "read artifact content path {}: {}", quoted);
}

base::Result<std::string> workArtifactDataFromRequest(std::string_view name, std::string_view mime_type,
                                                      const std::string& content) {
  // For other kinds a path is just text: "notes.txt" as plain text with the content "/tmp/a.txt"
  // saves those ten characters and reads no file.
  if (workArtifactShouldReadContentPath(name, mime_type)) {
    auto url = decodeWorkArtifactDataURL(content);
    if (!url) return tl::unexpected(url.error());
    if (*url) return std::move(**url);
    auto file = readWorkArtifactContentFile(content);
    if (!file) return tl::unexpected(file.error());
    if (*file) return std::move(**file);
  }
  // Inline content has its own limit, apart from the one for decoded and file data. It also covers
  // binary kinds whose content was neither a data URL nor a path.
  if (content.size() > kWorkArtifactInlineLimit) {
    return base::Err("artifact content exceeds the {} byte limit", kWorkArtifactInlineLimit);
  }
  return content;
}

// ---- the tool ----

base::Result<std::string> saveWorkArtifact(const base::Context& ctx, const workArtifactSaveRequest& req) {
  auto name = normalizeWorkArtifactName(req.Name);
  if (!name) return tl::unexpected(name.error());
  auto inv = agent::agent::InvocationFromContext(ctx);
  // The service and the session come from the invocation in ctx, so the tool works only inside a
  // run that provides both.
  if (!inv || !inv->artifact_service || !inv->session) {
    return base::Err("artifact storage is unavailable for this Work run");
  }
  const std::string session = base::TrimmedCopy(inv->session->ID());
  if (!IsWorkArtifactPathElement(session)) return base::Err("artifact storage requires a Work session");
  const SessionInfo info = workArtifactSessionInfo(session);
  // The settled type is passed on below, not the raw request field, so a type found from the
  // extension also helps decide whether the content may be a path.
  const std::string mime = normalizeWorkArtifactMIMEType(*name, req.MIMEType);
  auto data = workArtifactDataFromRequest(*name, mime, req.Content);
  if (!data) return tl::unexpected(data.error());
  auto version = inv->artifact_service->SaveArtifact(
      ctx, info, *name, agent::artifact::Artifact{.data = std::move(*data), .mime_type = mime, .name = *name});
  if (!version) return base::WrapErr(version.error(), "save artifact: {}");
  return fmt::format("Saved artifact {} (version {}).", base::Quote(*name), *version);
}

std::shared_ptr<agent::tool::CallableTool> newWorkArtifactSaveTool() { return std::make_shared<WorkArtifactSaveTool>(); }

// ---- skill media ----

std::string workSkillMediaArtifactName(std::string_view operation_id, std::string_view kind,
                                       const skillcontrol::SkillMediaArtifact& file, std::string_view bytes,
                                       std::size_t index) {
  // Example: the operation "op:7" of kind "image_generate", with the path "/tmp/x.PNG" at index 1,
  // gives "generated-image-op7-2.png".
  const std::string_view path = base::TrimSpace(file.Path);
  const std::size_t slash = path.rfind('/');
  std::string ext =
      base::ToLowerASCII(WorkArtifactExtension(slash == std::string_view::npos ? path : path.substr(slash + 1)));
  // The path's own extension comes first; the stated type is asked only when the path has none.
  if (ext.empty()) ext = base::ToLowerASCII(net::ExtensionByMimeType(MediaTypeOrText(file.MIMEType)));

  const std::string mime = base::ToLowerASCII(base::TrimSpace(file.MIMEType));
  const std::string prefix =
      kind == "image_generate" || base::HasPrefix(mime, "image/") ? "generated-image" : "skill-media";

  std::string id = FirstNonEmptyString({operation_id, file.RequestID});
  // Without any id the name comes from the content, so the same bytes get the same 12 hex digits.
  // Empty content is left out and ends up as "artifact" below.
  if (id.empty() && !bytes.empty()) id = base::Sha256Hex(bytes).substr(0, 12);
  std::string part = SanitizeWorkArtifactNamePart(id);
  // Also reached when an id consists only of characters that the sanitizer drops.
  if (part.empty()) part = "artifact";
  // Files of one operation share its id, so the position tells them apart: the first has no
  // number, the second ends in "-2".
  if (index >= 1) part += fmt::format("-{}", index + 1);

  std::string name = prefix + "-" + part + ext;
  if (!normalizeWorkArtifactName(name)) name = fmt::format("{}-{}{}", prefix, index + 1, ext);
  return name;
}

base::Result<std::vector<std::string>> saveSkillMediaArtifactsToWork(
    const base::Context& ctx, std::shared_ptr<agent::artifact::Service> service,
    const skillcontrol::MediaArtifactPublishRequest& req) {
  std::vector<std::string> saved;
  const std::string thread = base::TrimmedCopy(req.WorkThreadID);
  // Nothing to publish counts as success with an empty list. This comes before the service check,
  // so a null service is no error here.
  if (thread.empty() || req.Artifacts.empty()) return saved;
  if (!IsWorkArtifactPathElement(thread) || !service) return base::Err("work artifact storage is unavailable");
  const SessionInfo info = workArtifactSessionInfo(thread);
  // The first failure ends the whole call with an error. Files saved before it are not taken back
  // here, and their names are not returned.
  for (std::size_t i = 0; i < req.Artifacts.size(); ++i) {
    const skillcontrol::SkillMediaArtifact& file = req.Artifacts[i];
    const std::string path = base::TrimmedCopy(file.Path);
    if (path.empty()) return base::Err("skill media artifact {} has no path", i + 1);
    FileRead read = ReadCappedFile(path, skillcontrol::kSkillMediaLimit);
    if (read.problem == FileProblem::kTooLarge) {
      return base::Err("skill media artifact {} exceeds the {} byte limit", path, skillcontrol::kSkillMediaLimit);
    }
    // Has to come before the general case below, because kNotRegular carries no error to
    // dereference.
    if (read.problem == FileProblem::kNotRegular) {
      return base::Err("read skill media artifact {}: not a regular file", path);
    }
    if (read.problem != FileProblem::kNone) {
      return base::WrapErr(*read.error, "read skill media artifact {}: {}", path);
    }
    // Must run before the save, which moves read.data away; the name may need a hash of those
    // bytes.
    const std::string name = workSkillMediaArtifactName(req.OperationID, req.Kind, file, read.data, i);
    const std::string mime = normalizeWorkArtifactMIMEType(name, file.MIMEType);
    auto version = service->SaveArtifact(
        ctx, info, name, agent::artifact::Artifact{.data = std::move(read.data), .mime_type = mime, .name = name});
    if (!version) return base::WrapErr(version.error(), "save skill media artifact {}: {}", name);
    // The names are returned in the order of req.Artifacts.
    saved.push_back(name);
  }
  return saved;
}

}  // namespace brindell::service::work
