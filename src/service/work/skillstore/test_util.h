// Helpers of the skill store's tests: the store over a fresh data folder and
// a second handle on its database; the toolchain and marketplace helpers
// come with them.
#pragma once

#include "base/file.h"
#include "db/db.h"
#include "platform/keyring.h"
#include "service/work/market/test_util.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/toolchains/test_util.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brindell::service::work::testutil {

// A skill store over a fresh data folder with an in-memory keyring, and a
// second handle on its database for the rows other parts of the store write.
class SkillStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<workSkillStore> Open(const std::string& workspace = "", workSkillStoreOptions options = {}) {
    if (!options.Toolchains.SourceSelector) options.Toolchains.SourceSelector = std::make_shared<FakeSelector>("none");
    // Without a workspace the agent works in a folder of its own, so the user
    // root holds the person's skills; defaultLayout_ keeps the runner's layout.
    if (workspace.empty() && !options.AgentWorkspace && !defaultLayout_) {
      options.AgentWorkspace = (data_.path() / "agent-workspace").string();
    }
    auto store = newWorkSkillStoreWithCacheAndSecrets(data_.str(), cache_.str(), "local-1", workspace, keyring_,
                                                      std::move(options));
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? *store : nullptr;
  }
  std::filesystem::path UserRoot() const { return data_.path() / "work-store" / "skills"; }
  // root/folder/SKILL.md with name, description and the given zuduvozu block ("" for none).
  static std::filesystem::path Skill(const std::filesystem::path& root, const std::string& folder,
                                     const std::string& name, const std::string& block = "") {
    std::string text = "---\nname: " + name + "\ndescription: About " + name + "\n";
    if (!block.empty()) text += "metadata:\n  zuduvozu: " + block + "\n";
    std::filesystem::create_directories(root / folder);
    EXPECT_TRUE(base::WriteFileAtomic(root / folder / "SKILL.md", text + "---\nBody\n").has_value());
    return root / folder;
  }
  void Exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto handle = db::Database::Open((data_.path() / "work-store" / kWorkSkillsDBFile).string(),
                                     {.busy_timeout = std::chrono::milliseconds(5000)});
    ASSERT_TRUE(handle.has_value());
    auto r = (*handle)->Exec(sql, params);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A state row of the store's user.
  void StateRow(const std::string& id, const std::string& scope, const std::string& ws, const std::string& key,
                const std::string& path, bool enabled, db::Value deleted_at = db::Null()) {
    Exec("INSERT INTO work_skill_state(id,user_id,scope,workspace_root,config_key,name,description,original_path,"
         "enabled,created_at,updated_at,deleted_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
         {id, std::string("local-1"), scope, ws, key, key, std::string("stored"), path, std::int64_t(enabled ? 1 : 0),
          std::int64_t(1000), std::int64_t(2000), deleted_at});
  }
  static const WorkSkillRecord* Named(const std::vector<WorkSkillRecord>& records, const std::string& name,
                                      const std::string& scope = "") {
    for (const WorkSkillRecord& r : records) {
      if (r.Name == name && (scope.empty() || r.Scope == scope)) return &r;
    }
    return nullptr;
  }

  testkit::TempDir data_, cache_;
  bool defaultLayout_ = false;
  std::shared_ptr<platform::MemoryKeyring> keyring_ = std::make_shared<platform::MemoryKeyring>();
};

}  // namespace brindell::service::work::testutil
