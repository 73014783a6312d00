// The upload store: files that arrive with chat messages (images, voice
// notes, PDFs, other attachments) and the copies tools derive from them,
// kept as plain files with a JSON sidecar in one folder per channel, user
// and chat session. The message gateway saves inbound parts into it, and the
// work host tools list the newest files of a chat and export them to commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"

namespace brindell::service::work::uploads {

inline constexpr std::string_view kSourceInbound = "inbound";  // arrived with a message
inline constexpr std::string_view kSourceDerived = "derived";  // made by a tool from an upload
inline constexpr std::string_view kHostRefPrefix = "host://";

struct Scope {
  std::string Channel;
  std::string UserID;
  std::string SessionID;
  bool operator==(const Scope&) const = default;
};

struct FileMetadata {
  std::string MimeType;  // "mime_type"
  std::string Source;    // "source": "inbound", "derived" or empty
};

struct SavedFile {
  std::string Name;  // the sanitised file name, without hash prefix
  std::string Path;
  std::string HostRef;
  bool operator==(const SavedFile&) const = default;
};

struct ListedFile {
  uploads::Scope Scope;
  std::string Name;  // the stored name without hash prefixes
  std::string Path;
  std::string HostRef;
  std::string RelativePath;  // below the store root, "/"-separated
  std::string MimeType;
  std::string Source;
  std::int64_t SizeBytes = 0;
  base::Time ModifiedAt;
};

class Store {
 public:
  // An unconfigured store: saves fail, listings are empty.
  Store() = default;
  explicit Store(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }
  // The scope's folder (not created); empty when the store is not configured.
  std::string ScopeDir(const Scope& scope) const;

  // Stores data as hash-name in the scope's folder unless that file exists
  // already (the same bytes under the same name are kept once), then its
  // sidecar unless one exists.
  base::Result<SavedFile> SaveWithInfo(const base::Context& ctx, const Scope& scope, const std::string& name,
                                       const FileMetadata& meta, std::string_view data) const;
  base::Result<SavedFile> Save(const base::Context& ctx, const Scope& scope, const std::string& name,
                               std::string_view data) const;
  base::Result<SavedFile> SaveWithMetadata(const base::Context& ctx, const Scope& scope, const std::string& name,
                                           const std::string& mime_type, std::string_view data) const;

  // The scope's files, newest first, at most limit when limit > 0.
  base::Result<std::vector<ListedFile>> ListScope(const Scope& scope, int limit) const;
  // The same over the whole store, each file with the scope its folders name.
  base::Result<std::vector<ListedFile>> ListAll(int limit) const;

  // Writes the sidecar of a file already in the store, unless it has one.
  base::Status Annotate(const std::string& path, const FileMetadata& meta) const;
  // Removes everything of one user of a channel.
  base::Status DeleteUser(const base::Context& ctx, const std::string& channel, const std::string& user) const;

 private:
  bool Configured() const;
  std::string root_;
};

// A store on the folder "uploads" inside the state folder.
base::Result<Store> NewStore(const std::string& state_dir);

// "host://" plus the trimmed path; empty for a blank path.
std::string HostRef(std::string_view path);
// The path of a host reference or an absolute path, with true; (empty, false) otherwise.
// The path is taken as given: callers that act on it use ResolveHostRefWithin.
std::pair<std::string, bool> PathFromHostRef(std::string_view text);
// PathFromHostRef, then the path with its links resolved, which must lie
// inside root (also resolved): the form every user of host references takes,
// so that neither ".." nor a link leads a reference out of its folder.
base::Result<std::string> ResolveHostRefWithin(std::string_view text, const std::string& root);

// The stored name without its hash prefixes.
std::string StoredDisplayName(std::string_view name);
// The name to show for an upload: its display name, or a word for its kind
// with an extension when the channel gave it none or a placeholder.
std::string PreferredName(std::string_view name, std::string_view mime_type);
// "image", "audio", "video", "pdf" or "file".
std::string KindFromMeta(std::string_view name, std::string_view mime_type);

// Folder and file name sanitising (exposed for the tests).
std::string sanitizeDirToken(std::string_view value, std::string_view fallback);
std::string sanitizeFileName(std::string_view name);

}  // namespace brindell::service::work::uploads
