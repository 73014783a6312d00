// The variables that tell a command where the conversation's files are: its
// thread id, its upload folder, the newest uploads (in all and by kind) with
// a JSON list of recent ones, and its visible MEMORY.md files. Derived afresh
// from the agent run in the request context for every call; exec_command
// passes them to commands, and the document and image tools resolve upload
// names with them.
#pragma once

#include "base/sync/context.h"
#include "service/work/memoryfile/memoryfile.h"
#include "service/work/octool/exec/request.h"
#include "service/work/uploads/uploads.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::work::octool {

inline constexpr std::string_view kWorkThreadIDEnv = "BRINDELL_WORK_THREAD_ID";
inline constexpr std::string_view kSessionUploadsDirEnv = "ZUDUVOZU_SESSION_UPLOADS_DIR";
inline constexpr std::string_view kRecentUploadsJSONEnv = "ZUDUVOZU_RECENT_UPLOADS_JSON";
inline constexpr std::string_view kMemoryFileEnv = "ZUDUVOZU_MEMORY_FILE";
inline constexpr std::string_view kUserMemoryFileEnv = "ZUDUVOZU_USER_MEMORY_FILE";
inline constexpr std::string_view kChatMemoryFileEnv = "ZUDUVOZU_CHAT_MEMORY_FILE";
// The most recent uploads a command is told about.
inline constexpr int kRecentUploadLimit = 6;

// One entry of the recent-uploads list.
struct execUploadMeta {
  std::string Name;
  std::string Path;
  std::string HostRef;
  std::string MimeType;
  std::string Kind;    // "image", "audio", "video", "pdf" or "file"
  std::string Source;  // the store's record; empty for message parts
};

// {BRINDELL_WORK_THREAD_ID: the session id}, or none without a session.
std::optional<EnvMap> workEnvFromContext(const base::Context& ctx);
// The upload variables, or none when there are none. store may be null.
std::optional<EnvMap> uploadEnvFromContext(const base::Context& ctx, const uploads::Store* store);
// The memory-file variables (both MEMORY.md files are created when missing),
// or none. store may be null.
std::optional<EnvMap> memoryFileEnvFromContext(const base::Context& ctx, memoryfile::Store* store);

// The upload channel: the trimmed text before the first ":" when that comes
// after at least one character, else empty.
std::string uploadChannelFromSessionID(std::string_view session_id);

// The upload a relative path names (an entry's name, path, base name or host
// reference in the upload variables), else the file of that name in the
// session's upload folder; (empty, false) when neither.
std::pair<std::string, bool> resolveUploadContextPath(std::string_view path, const EnvMap& vars);

}  // namespace brindell::service::work::octool
