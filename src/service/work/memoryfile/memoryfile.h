// Visible memory files: besides its memory database the work agent keeps a
// plain MEMORY.md per application and user that the user can open and edit
// and the agent is told about and may update. The store creates the files
// from a fixed template, reads them within its folder, rewrites them
// atomically and words their content for the model.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::service::work::memoryfile {

inline constexpr std::string_view kMemoryFileName = "MEMORY.md";

class Store {
 public:
  // An absent store: every operation but DeleteUser and Root fails with "memoryfile: nil store".
  Store() = default;
  explicit Store(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }
  // root/A/U with application and user in unpadded URL-safe base64, exactly as given.
  base::Result<std::string> MemoryDir(const std::string& app, const std::string& user) const;
  base::Result<std::string> MemoryPath(const std::string& app, const std::string& user) const;

  // The file's path, created from the template when missing.
  base::Result<std::string> EnsureMemory(const base::Context& ctx, const std::string& app, const std::string& user);
  // Rewrites the file (created from the template first when missing) with
  // update(current text); an update error leaves it as it was. update runs
  // under the store's lock and must not call the store.
  base::Result<std::string> UpdateMemory(const base::Context& ctx, const std::string& app, const std::string& user,
                                         const std::function<base::Result<std::string>(const std::string&)>& update);
  // Replaces the content of an existing MEMORY.md inside the store (links
  // resolved first); creates nothing.
  base::Status SaveResolvedMemoryFile(const base::Context& ctx, const std::string& path, const std::string& content);
  // The text of a file inside the store, cut to limit bytes when limit > 0, trimmed.
  base::Result<std::string> ReadFile(const std::string& path, int limit) const;
  base::Status DeleteUser(const base::Context& ctx, const std::string& app, const std::string& user);

 private:
  bool Absent() const { return root_.empty(); }
  // path with its links resolved, refused unless it lies inside the (resolved) root.
  base::Result<std::string> resolveFilePath(const std::string& path) const;

  std::string root_;
  std::mutex mu_;  // serialises every write of this store
};

// A store on the trimmed, cleaned folder.
base::Result<std::shared_ptr<Store>> NewStore(const std::string& root);

// The template a new MEMORY.md starts with.
const std::string& DefaultTemplate();
// True when text, trimmed, is the template or the earlier template, trimmed.
bool IsDefaultTemplate(std::string_view text);
// The system text that puts a memory file's content before the model, or empty for blank text.
std::string BuildContextTextForScope(std::string_view scope_label, std::string_view text);

}  // namespace brindell::service::work::memoryfile
