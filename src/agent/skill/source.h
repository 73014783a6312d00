// Skills on disk. A skill is a folder holding "SKILL.md": an optional front
// matter block ("---" lines around "name:" and "description:"), then the
// body the agent reads. The folder's other text files are its documents.
// A skill source is where the skill tools and the stager find skills; the
// file-system source scans its roots (in their order; the first folder of a
// name wins) and serves summaries, skills and folders.
#pragma once

#include "base/error/error.h"

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindell::agent::skill {

inline constexpr std::string_view kSkillFile = "SKILL.md";

struct Summary {
  std::string name;
  std::string description;
};

struct Document {
  std::string path;  // relative to the skill folder, "/"-separated
  std::string content;
};

struct Skill {
  Summary summary;
  std::string body;  // SKILL.md without its front matter
  std::vector<Document> documents;
};

// What the skill tools need of a skill source.
class Source {
 public:
  virtual ~Source() = default;
  // Sorted by name.
  virtual std::vector<Summary> Summaries() = 0;
  virtual base::Result<Skill> Get(const std::string& name) = 0;
  virtual base::Result<std::filesystem::path> Path(const std::string& name) = 0;
};

// Optional: a source that can rescan.
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual base::Status Refresh() = 0;
};

// Optional: a source over root folders.
class RootLister {
 public:
  virtual ~RootLister() = default;
  virtual std::vector<std::filesystem::path> Roots() const = 0;
};

// Optional: a source some of whose skills run only as the person approved
// them. A stager copies such a skill first and runs nothing of it until
// CheckStaged passes the copy, so a change of the folder while it is copied
// cannot slip through.
class StageGate {
 public:
  virtual ~StageGate() = default;
  // True iff a copy of the skill found at folder must pass CheckStaged.
  virtual bool Gated(const std::filesystem::path& folder) = 0;
  // Ok iff staged, the copy of the skill name found at folder, may run.
  virtual base::Status CheckStaged(const std::string& name, const std::filesystem::path& folder,
                                   const std::filesystem::path& staged) = 0;
};

class FSSource : public Source, public Refresher, public RootLister {
 public:
  // Scans roots at once. A root that does not exist is skipped (it may be
  // made later and found by Refresh); one that is no folder is an error.
  static base::Result<std::shared_ptr<FSSource>> New(std::vector<std::filesystem::path> roots);

  std::vector<Summary> Summaries() override;
  // "skill %q not found" for a name it does not list.
  base::Result<Skill> Get(const std::string& name) override;
  base::Result<std::filesystem::path> Path(const std::string& name) override;
  base::Status Refresh() override;
  std::vector<std::filesystem::path> Roots() const override { return roots_; }

 private:
  struct Entry {
    Summary summary;
    std::filesystem::path folder;
  };
  explicit FSSource(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}
  base::Result<std::map<std::string, Entry>> Scan() const;

  const std::vector<std::filesystem::path> roots_;
  mutable std::shared_mutex mu_;  // guards skills_
  std::map<std::string, Entry> skills_;
};

// The front matter fields and the body of a SKILL.md text. Values are
// trimmed and kept as written (quotes included).
struct ParsedSkillFile {
  std::map<std::string, std::string> fields;
  std::string body;
};
ParsedSkillFile ParseSkillFile(std::string_view text);

}  // namespace brindell::agent::skill
