/*
 * Drives the skill store through switching, editing, removing and restoring a skill, and checks
 * each outcome in the call's result or error text, in the folders on disk and in the state row
 * read over a second database handle. Apart from the built-in case, each test writes a skill
 * folder under the user root before it opens the store, then addresses the skill by an id worked
 * out beforehand. The last two tests replace the folder rename and the wait between attempts
 * through the store options, so that failures can be played without real delays.
 */
#include "service/work/skillstore/skill_store.h"

#include "base/file.h"
#include "service/work/skillstore/test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::SkillStoreTest;

class SkillLifecycleTest : public SkillStoreTest {
 protected:
  // The state row of id: original_path, trash_path, enabled, created_at, deleted_at (-1 for NULL), description.
  struct Row {
    std::string original, trash, description;
    bool enabled = false;
    std::int64_t created = 0, deleted = -1;
  };
  // Opens its own handle on every call, so it sees only what the store has committed; the busy
  // timeout lets it wait up to five seconds for a lock. No row gives nullopt, which is the normal
  // state of a skill found on disk before any change to it was recorded.
  std::optional<Row> StateOf(const std::string& id) {
    auto handle = db::Database::Open((data_.path() / "work-store" / kWorkSkillsDBFile).string(),
                                     {.busy_timeout = std::chrono::milliseconds(5000)});
    EXPECT_TRUE(handle.has_value());
    auto rows = (*handle)->Query(
        "SELECT original_path, trash_path, enabled, created_at, deleted_at, description FROM work_skill_state "
        "WHERE id=?",
        {id});
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->empty()) return std::nullopt;
    const db::Row& r = rows->front();
    // The three strings sit together in Row, so description, column 5, is passed third. A change
    // to the SELECT list has to be matched here by index.
    return Row{r.Text(0), r.Text(1), r.Text(5), r.Int(2) != 0, r.Int(3), r.IsNull(4) ? -1 : r.Int(4)};
  }
  // A file that cannot be read gives a marker text, so the comparison fails with something visible
  // in its message.
  static std::string Text(const fs::path& p) { return base::ReadFile(p).value_or("<unreadable>"); }
  const std::string alpha_ = workSkillID("local-1", "user", "", "alpha");
};

TEST_F(SkillLifecycleTest, BuiltInSkillTogglesButIsNeitherEditedNorRemoved) {
  auto store = Open();
  auto records = store->List(base::Context(), {});
  ASSERT_TRUE(records.has_value());
  const WorkSkillRecord* builtin = nullptr;
  // The pointer refers into *records, so the list has to stay alive until the id and folder are
  // copied out below.
  for (const WorkSkillRecord& r : *records) {
    if (r.Bundled) builtin = &r;
  }
  ASSERT_NE(builtin, nullptr);
  const std::string id = builtin->ID;
  const fs::path folder = builtin->Path;
  for (bool on : {false, true}) {
    ASSERT_TRUE(store->SetEnabled(base::Context(), id, on).has_value());
    auto [detail, st] = store->Get(base::Context(), id);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(detail.Record.Enabled, on);
  }
  // The edit offers the file's own unchanged text, so neither a parse error nor a changed name can
  // be what refuses it.
  auto edit = store->Update(base::Context(), id, Text(folder / "SKILL.md"));
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().message(), "bundled skills are read-only");
  auto removed = store->Remove(base::Context(), id);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "bundled skills cannot be removed");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(SkillLifecycleTest, EditChangesTheDescriptionOnly) {
  const fs::path folder = Skill(UserRoot(), "a", "alpha");
  auto store = Open();

  // The name stays alpha, since a different one would be refused; description and body both
  // change.
  const std::string next = "---\nname: alpha\ndescription: Newer words\n---\nBody two\n";
  auto edited = store->Update(base::Context(), alpha_, next);
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_EQ(edited->Description, "Newer words");
  EXPECT_EQ(Text(folder / "SKILL.md"), next);
  // Masking with perms::all drops the file type bits, so the comparison is exact: owner reads and
  // writes, group reads, others get nothing.
  EXPECT_EQ((fs::status(folder / "SKILL.md").permissions() & fs::perms::all), fs::perms(0640));
  auto row = StateOf(alpha_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->description, "Newer words");
  EXPECT_TRUE(row->enabled);

  struct Case {
    std::string text, message;
  };
  // The first two cases parse well but change the name or the config key; the third does not
  // parse, and only its prefix is compared because the parser's reason follows. After each refusal
  // the file still holds the earlier accepted text, so the checks have to come before the write.
  for (const Case& c : {
           Case{"---\nname: alpha2\ndescription: x\n---\n", "skill name and config key cannot be changed in place"},
           Case{"---\nname: alpha\ndescription: x\nmetadata:\n  zuduvozu: {skillKey: other}\n---\n",
                "skill name and config key cannot be changed in place"},
           Case{"no front matter at all", "invalid SKILL.md: "},
       }) {
    auto r = store->Update(base::Context(), alpha_, c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_EQ(Text(folder / "SKILL.md"), next) << c.text;
  }
}

TEST_F(SkillLifecycleTest, RemoveRestoreRemoveKeepsOneTrashFolderAndTheWatcher) {
  const fs::path folder = Skill(UserRoot(), "a", "alpha");
  auto store = Open();
  std::vector<fs::path> roots;
  for (const workSkillRoot& r : store->roots()) roots.emplace_back(r.path);
  auto managed = ManagedSkillSource::New(roots);
  auto repo = skills::FileRepository::New(roots);
  ASSERT_TRUE(managed && repo);
  ASSERT_TRUE(store->AttachRuntime(std::make_shared<workSkillRuntimeRepos>(workSkillRuntimeRepos{*managed, *repo}),
                                   true).has_value());
  // Switching off first gives the round trip a value to preserve: the skill must come back still
  // off. It also creates the row whose created_at is compared after the removal.
  ASSERT_TRUE(store->SetEnabled(base::Context(), alpha_, false).has_value());
  const std::int64_t created = StateOf(alpha_)->created;

  // The row exists by now, so it is the lack of a recorded removal that makes this restore fail,
  // not the lack of a row.
  auto never = store->Restore(base::Context(), alpha_);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().message(), "deleted Work skill not found");

  ASSERT_TRUE(store->Remove(base::Context(), alpha_).has_value());
  EXPECT_TRUE(store->watching());
  EXPECT_FALSE(fs::exists(folder));
  auto again = store->Remove(base::Context(), alpha_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Work skill not found");
  auto row = StateOf(alpha_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->original, folder.string());
  EXPECT_GT(row->deleted, 0);
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->created, created);
  // Copied out because row is read again after the restore, when its trash path is empty.
  const fs::path first_trash = row->trash;
  EXPECT_EQ(first_trash.parent_path(), data_.path() / "work-store" / "skill-trash" / alpha_);
  EXPECT_TRUE(fs::exists(first_trash / "SKILL.md"));

  // Something new at the old place blocks the restore and leaves the trash alone.
  fs::create_directories(folder);
  auto occupied = store->Restore(base::Context(), alpha_);
  ASSERT_FALSE(occupied.has_value());
  EXPECT_EQ(occupied.error().message(), "skill restore path is already occupied");
  EXPECT_TRUE(fs::exists(first_trash / "SKILL.md"));
  // fs::remove deletes only an empty directory and throws on a full one, so this also shows that
  // the refused restore put nothing there.
  fs::remove(folder);

  ASSERT_TRUE(store->Restore(base::Context(), alpha_).has_value());
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
  row = StateOf(alpha_);
  EXPECT_EQ(row->deleted, -1);
  EXPECT_EQ(row->trash, "");
  auto [detail, st] = store->Get(base::Context(), alpha_);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_FALSE(detail.Record.Enabled);

  ASSERT_TRUE(store->Remove(base::Context(), alpha_).has_value());
  EXPECT_TRUE(store->watching());
  std::vector<fs::path> numbered;
  // One entry after two removals means the restore moved the first trash folder out instead of
  // copying it, and the row must name the entry that is there now.
  for (const auto& e : fs::directory_iterator(first_trash.parent_path())) numbered.push_back(e.path());
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_EQ(StateOf(alpha_)->trash, numbered[0].string());
  EXPECT_TRUE(store->Close().has_value());
}

TEST_F(SkillLifecycleTest, RemovalOfAHeldFolderGivesUpAfterNineTries) {
  const fs::path folder = Skill(UserRoot(), "a", "alpha");
  int tries = 0;
  std::vector<int> waits;
  workSkillStoreOptions options;
  // Every move fails as busy, so the number of calls is the number of attempts.
  options.Moves.Rename = [&](const std::string&, const std::string&) {
    ++tries;
    return std::error_code(EBUSY, std::generic_category());
  };
  options.Moves.Wait = [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); };
  auto store = Open("", std::move(options));
  auto r = store->Remove(base::Context(), alpha_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("remove skill directory: rename ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("; close any running task using this skill and retry"));
  EXPECT_EQ(tries, 9);
  // The wait grows by 75 ms per attempt, 2700 ms in all. Nine tries have eight waits, as nothing
  // is waited for after the last one.
  EXPECT_EQ(waits, (std::vector<int>{75, 150, 225, 300, 375, 450, 525, 600}));
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
  // The row is written only after a successful move, so a removal that gave up leaves no trace in
  // the database and the skill stays listed.
  EXPECT_FALSE(StateOf(alpha_));
  auto records = store->List(base::Context(), {});
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(Named(*records, "alpha"));
}

TEST_F(SkillLifecycleTest, RefusedRowWritesPutTheFolderBack) {
  const fs::path folder = Skill(UserRoot(), "a", "alpha");
  bool fail_back = false;
  workSkillStoreOptions options;
  options.Moves.Rename = [&](const std::string& from, const std::string& to) {
    std::error_code ec;
    // Only a move back starts from a path inside the trash, so the removal's own move still works
    // while this one is refused.
    if (fail_back && from.find("skill-trash") != std::string::npos) return std::error_code(EACCES, std::generic_category());
    fs::rename(from, to, ec);
    return ec;
  };
  options.Moves.Wait = [](std::chrono::milliseconds) {};
  auto store = Open("", std::move(options));
  // Both kinds of write are refused, so the test does not depend on whether the removal inserts or
  // updates the row. The WHEN clause limits this to rows that carry a removal time.
  for (const char* when : {"INSERT", "UPDATE"}) {
    Exec(std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
         " ON work_skill_state WHEN NEW.deleted_at IS NOT NULL BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  }

  auto r = store->Remove(base::Context(), alpha_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().ends_with("row refused")) << r.error().message();
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));

  // The move back failing too: both errors, the folder left in the trash.
  fail_back = true;
  r = store->Remove(base::Context(), alpha_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("row refused; move the skill back: rename "), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(StateOf(alpha_));
}

}  // namespace
}  // namespace brindell::service::work
