// The file-system artifact store: the agent framework's artifact service over
// numbered version folders under one root, for the work agent's tools and
// artifact routes. A session file lives at app/user/session/filename/version,
// a "user:" file at app/user/user/filename/version.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/artifact/artifact.h"
#include "agent/artifact/fs/storage.h"
#include "base/error/error.h"

namespace brindell::agent::artifact::fs {

struct Config {
  std::string Root;
  // The object storage to use; a file-system client on Root when unset.
  std::shared_ptr<fs::storage> storage;

  // ErrInvalidConfig (wrapped) when Root is empty.
  base::Status validate() const;
};

// Changes the configuration before it is validated.
using Option = std::function<void(Config&)>;

class Service : public artifact::Service {
 public:
  explicit Service(std::shared_ptr<fs::storage> s) : storage_(std::move(s)) {}

  // Saves a as the next free version of filename. Names are checked first:
  // an app, user, session or file name that is empty, "." or "..", or holds
  // "/" or NUL, is refused, so no object can leave its own scope.
  base::Result<int> SaveArtifact(const base::Context& ctx, const artifact::SessionInfo& s,
                                 const std::string& filename, artifact::Artifact a) override;
  base::Result<std::optional<artifact::Artifact>> LoadArtifact(const base::Context& ctx,
                                                                      const artifact::SessionInfo& s,
                                                                      const std::string& filename,
                                                                      std::optional<int> version) override;
  base::Result<std::vector<std::string>> ListArtifactKeys(const base::Context& ctx,
                                                          const artifact::SessionInfo& s) override;
  // Removes every version; the file name's own folder stays, empty.
  base::Status DeleteArtifact(const base::Context& ctx, const artifact::SessionInfo& s,
                              const std::string& filename) override;
  base::Result<std::vector<int>> ListVersions(const base::Context& ctx, const artifact::SessionInfo& s,
                                              const std::string& filename) override;

 private:
  std::shared_ptr<fs::storage> storage_;
};

base::Result<std::shared_ptr<Service>> NewService(const std::string& root, const std::vector<Option>& options = {});

// "app/user/session/filename/version", or "app/user/user/filename/version"
// for a filename beginning with "user:".
std::string BuildObjectName(const std::string& app, const std::string& user, const std::string& session,
                            const std::string& filename, int version);
// BuildObjectName without the version, ending in "/".
std::string BuildObjectNamePrefix(const std::string& app, const std::string& user, const std::string& session,
                                  const std::string& filename);
// The file name segment of name right after prefix; empty when name is not under prefix.
std::string extractFilename(const std::string& name, const std::string& prefix);

}  // namespace brindell::agent::artifact::fs
