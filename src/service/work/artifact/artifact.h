// The work agent's deliverables: versioned artifacts of the thread that made
// them, kept by the file-system artifact store under the work cache folder.
// The model saves them with the "save_artifact" tool, the web panel lists,
// fetches and deletes them on "/work/artifacts", and skill control publishes
// the media files of skill operations into the thread that asked for them.
#pragma once

#include "agent/artifact/artifact.h"
#include "agent/tool/tool.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "net/http/http.h"
#include "skillcontrol/media_artifact.h"
#include "skillcontrol/media_publisher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

inline constexpr std::string_view kWorkArtifactAppName = "Brindell";
inline constexpr std::string_view kWorkArtifactToolName = "save_artifact";
// The store's root folder inside the work cache folder.
inline constexpr std::string_view kWorkArtifactDirName = "artifacts";
// Content saved as text, and bytes given as a data URL or a file path.
inline constexpr std::size_t kWorkArtifactInlineLimit = 2097152;
inline constexpr std::size_t kWorkArtifactFileLimit = 26214400;
// Names and thread ids longer than this many bytes are refused.
inline constexpr std::size_t kWorkArtifactMaxNameBytes = 240;

// The store rooted at <cache_dir>/artifacts (made 0750).
base::Result<std::shared_ptr<agent::artifact::Service>> newWorkArtifactService(const std::string& cache_dir);

// ---- addresses, names and types ----

// True iff thread_id (already trimmed) can be one folder name: not empty,
// not "." or "..", without "/", "\" or NUL.
bool IsWorkArtifactPathElement(std::string_view thread_id);

// App "Brindell", the work user id ("" when it cannot be told) and the
// trimmed thread id.
agent::artifact::SessionInfo workArtifactSessionInfo(std::string_view thread_id);

// The trimmed name, or "artifact name is required" (blank, ".", "..") or
// "artifact name must be a filename without directories" (over 240 bytes, a
// "/", "\" or NUL, or a drive prefix such as "C:").
base::Result<std::string> normalizeWorkArtifactName(std::string_view name);

// The extension of name with its dot (".md"), as written; "" when the last
// "." is followed by a "/" or "\" or there is none.
std::string WorkArtifactExtension(std::string_view name);

// A given type that parses is used in lower case without its parameters;
// else the type of the name's extension (Markdown, YAML and JSON as UTF-8
// text, the rest from net's fixed table); else "text/plain; charset=utf-8".
std::string normalizeWorkArtifactMIMEType(std::string_view name, std::string_view mime_type);

// ---- content ----

// True when the content of an artifact of this name and type may stand for
// bytes given another way: media and PDF types, or an image or PDF extension.
bool workArtifactShouldReadContentPath(std::string_view name, std::string_view mime_type);

// The decoded bytes of a "data:" URL (base64 or percent-encoded); nullopt
// when content is not a data URL.
base::Result<std::optional<std::string>> decodeWorkArtifactDataURL(std::string_view content);

// The bytes of the file an absolute path (quotes allowed around it) names;
// nullopt when content is not such a path. The path is resolved and refused
// when the command policy protects it (credential and shell files), so a
// model cannot turn a secret into a downloadable artifact.
base::Result<std::optional<std::string>> readWorkArtifactContentFile(std::string_view content);

// The bytes to store for the tool's content: a data URL or a file for media
// names and types, else the text itself (at most 2 MiB).
base::Result<std::string> workArtifactDataFromRequest(std::string_view name, std::string_view mime_type,
                                                      const std::string& content);

// ---- the tool ----

struct workArtifactSaveRequest {
  std::string Name;
  std::string Content;
  std::string MIMEType;
};

template <class V>
void Fields(V& v, workArtifactSaveRequest& r) {
  v("name", r.Name);
  v("content", r.Content);
  v("mime_type", r.MIMEType, base::kOmitEmpty);
}

// Saves req into the artifact store of ctx's invocation, in its session;
// the text "Saved artifact %q (version %d).".
base::Result<std::string> saveWorkArtifact(const base::Context& ctx, const workArtifactSaveRequest& req);

// "save_artifact" over saveWorkArtifact.
std::shared_ptr<agent::tool::CallableTool> newWorkArtifactSaveTool();

// ---- the route ----

// The "/work/artifacts" handler over one runner's store; a null store
// answers 503.
net::Handler newWorkArtifactHandler(std::shared_ptr<agent::artifact::Service> service);

// GET without a name: the thread's artifacts with their latest versions.
void listWorkArtifacts(net::ResponseWriter& w, net::Request& r, agent::artifact::Service& service,
                       const std::string& app, const std::string& user, const std::string& thread);
// GET with a name: the bytes of one version (the latest by default).
void serveWorkArtifact(net::ResponseWriter& w, net::Request& r, agent::artifact::Service& service,
                       const std::string& name, const std::string& app, const std::string& user,
                       const std::string& thread);
// The JSON error body {"error": message} and a line feed.
void writeWorkArtifactError(net::ResponseWriter& w, int status, std::string_view message);

// ---- skill media ----

// The artifact name of the index-th file (from 0) of a skill operation:
// "generated-image-op-42-2.png", "skill-media-<sha256 prefix>.mp3".
std::string workSkillMediaArtifactName(std::string_view operation_id, std::string_view kind,
                                       const skillcontrol::SkillMediaArtifact& file, std::string_view bytes,
                                       std::size_t index);

// Saves the request's files, in order, as artifacts of its thread and
// returns their names; the first failure ends it, keeping the files saved
// before. A blank thread or no files saves nothing and is no error; a
// thread id that is no single folder name, or a null store, fails with
// "work artifact storage is unavailable".
base::Result<std::vector<std::string>> saveSkillMediaArtifactsToWork(
    const base::Context& ctx, std::shared_ptr<agent::artifact::Service> service,
    const skillcontrol::MediaArtifactPublishRequest& req);

}  // namespace brindell::service::work
