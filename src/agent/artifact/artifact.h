// Artifacts: versioned files saved by an agent run, scoped to a session, or
// to every session of the user when the file name begins with "user:".
// Every save makes the next version (1 for the first).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::artifact {

struct SessionInfo {
  std::string app_name;
  std::string user_id;
  std::string session_id;
};

struct Artifact {
  std::string data;  // bytes
  std::string mime_type;
  std::string url;
  std::string name;
};

// The prefix that makes a file name shared by all sessions of the user.
inline constexpr std::string_view kUserScopePrefix = "user:";

class Service {
 public:
  virtual ~Service() = default;
  // Stores a as the next version of filename; returns that version.
  virtual base::Result<int> SaveArtifact(const base::Context& ctx, const SessionInfo& s, const std::string& filename,
                                         Artifact a) = 0;
  // The given version, or the latest without one; none when there is no such file or version.
  virtual base::Result<std::optional<Artifact>> LoadArtifact(const base::Context& ctx, const SessionInfo& s,
                                                             const std::string& filename,
                                                             std::optional<int> version = std::nullopt) = 0;
  // The session's file names and the user's shared ones, sorted.
  virtual base::Result<std::vector<std::string>> ListArtifactKeys(const base::Context& ctx, const SessionInfo& s) = 0;
  virtual base::Status DeleteArtifact(const base::Context& ctx, const SessionInfo& s, const std::string& filename) = 0;
  // The versions of filename, ascending.
  virtual base::Result<std::vector<int>> ListVersions(const base::Context& ctx, const SessionInfo& s,
                                                      const std::string& filename) = 0;
};

std::shared_ptr<Service> NewInMemoryService();

}  // namespace brindell::agent::artifact
