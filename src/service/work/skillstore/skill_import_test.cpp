/*
 * Drives skill import from its parts up to the whole store. The first tests call the path check,
 * the folder naming, the ZIP unpacker and the tree copier directly, on packages built in temporary
 * folders. The SkillImportTest cases then open a store from the shared fixture and import through
 * it, and look at the returned record, the files on disk and the trash. Refused imports are
 * followed by a search for leftovers, because a failure has to leave the scope as it was. The last
 * test repeats import, removal and restore where a rename between folders fails.
 */
#include "service/work/skillstore/skill_import.h"

#include "base/file.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/skillstore/test_util.h"
#include "testing/common/temp_dir.h"
#include "zip/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::SkillStoreTest;
using zip::testutil::ZipItem;

// These are 50 bytes, and the size tests subtract that length from the limit. The name alpha also
// decides the folder in which an imported copy lands.
const std::string kSkillMD = "---\nname: alpha\ndescription: About alpha\n---\nBody\n";

// Success gives an empty string, so one EXPECT_EQ against an expected error text covers both
// outcomes.
std::string Message(const base::Status& st) { return st ? "" : st.error().message(); }

// A fatal assertion needs a function returning void, and it leaves this helper only, not the test
// that called it.
void WriteZip(const fs::path& path, const std::vector<ZipItem>& items) {
  ASSERT_TRUE(base::WriteFileAtomic(path, zip::testutil::MakeZip(items)).has_value());
}

TEST(SkillArchivePathTest, WindowsRulesAndFolderNames) {
  // What counts is the path after cleaning: "a/../../x.txt" becomes "../x.txt" and climbs out,
  // while "a/../x.txt" becomes "x.txt" and stays inside. One leading slash is accepted, two are
  // read as a network share. "..x" is an ordinary name, so testing for a ".." prefix alone would
  // refuse too much.
  for (auto [name, unsafe] : std::vector<std::pair<std::string, bool>>{
           {"../x.txt", true}, {"a/../../x.txt", true}, {"C:/x.txt", true}, {"c:\\x.txt", true},
           {"//a/b/x.txt", true}, {"..", true}, {"a/../x.txt", false}, {"/x.txt", false}, {"a/./b", false},
           {"..x/y", false}}) {
    EXPECT_EQ(unsafeSkillArchivePath(name), unsafe) << name;
  }
  // Runs of "-" are kept, so two spaces give "a--b". Replacement goes by character and not by
  // byte: the two-byte "ï" yields one "-", and after trimming "Ünï_x" is left as "n-_x". A name
  // with no usable character falls back to "skill".
  for (auto [name, folder] : std::vector<std::pair<std::string, std::string>>{
           {"My Skill!", "my-skill"}, {"a  b", "a--b"}, {"天气预报", "skill"}, {"  --Ünï_x-- ", "n-_x"},
           {"", "skill"}}) {
    EXPECT_EQ(safeWorkSkillDirName(name), folder) << name;
  }
}

TEST(SkillZipTest, UnpacksTheOnePackageRoot) {
  struct Case {
    std::string what;
    std::vector<ZipItem> items;
    std::string error;                // "" for success
    std::vector<std::string> files;   // relative to the target
  };
  // The root is the folder holding SKILL.md. A SKILL.md at the top wins over nested ones, which
  // then count as plain content, but two nested ones with none at the top leave the root undecided
  // and are refused. Entry names are cleaned before use: ".\SKILL.md" becomes "SKILL.md",
  // "a/../x.txt" becomes "x.txt" and "/lead.txt" loses its slash.
  const std::vector<Case> cases = {
      {"one top folder", {{"my-skill/", "", true}, {"my-skill/SKILL.md", kSkillMD}, {"my-skill/scripts/run.py", "x"},
                          {"other/ignored.txt", "y"}},
       "", {"SKILL.md", "scripts/run.py"}},
      {"top SKILL.md then nested", {{"SKILL.md", kSkillMD}, {"examples/other/SKILL.md", kSkillMD}},
       "", {"SKILL.md", "examples/other/SKILL.md"}},
      {"two prefixes", {{"examples/other/SKILL.md", kSkillMD}, {"examples/more/SKILL.md", kSkillMD}},
       "skill ZIP must contain one package root", {}},
      {"backslashes and dot", {{".\\SKILL.md", kSkillMD}, {"a/../x.txt", "x"}, {"/lead.txt", "l"}},
       "", {"SKILL.md", "x.txt", "lead.txt"}},
      {"parent", {{"SKILL.md", kSkillMD}, {"../x.txt", "x"}}, "skill ZIP contains an unsafe path", {}},
      {"parent after a name", {{"SKILL.md", kSkillMD}, {"a/../../x.txt", "x"}}, "skill ZIP contains an unsafe path",
       {}},
      {"drive", {{"SKILL.md", kSkillMD}, {"C:/x.txt", "x"}}, "skill ZIP contains an unsafe path", {}},
      {"share", {{"SKILL.md", kSkillMD}, {"//a/b/x.txt", "x"}}, "skill ZIP contains an unsafe path", {}},
      {"link", {{"SKILL.md", kSkillMD}, {"l", "/etc/passwd", false, 0777, true}},
       "skill ZIP cannot contain symbolic links", {}},
      {"no SKILL.md", {{"readme.txt", "x"}}, "skill ZIP package root must contain SKILL.md", {}},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    WriteZip(dir.path() / "p.zip", c.items);
    const fs::path target = dir.path() / "out";
    fs::create_directories(target);
    EXPECT_EQ(Message(extractSkillZIP(dir / "p.zip", target.string())), c.error) << c.what;
    // Refused cases list no files, so this loop does nothing for them.
    for (const std::string& f : c.files) EXPECT_TRUE(fs::is_regular_file(target / f)) << c.what << ": " << f;
    if (!c.error.empty()) continue;
    // In the first case the root is my-skill, and an entry beside that folder is left out without
    // an error.
    EXPECT_FALSE(fs::exists(target / "other")) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat((target / "SKILL.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
  }
}

TEST(SkillZipTest, EntryAndSizeLimitsAreInclusive) {
  // Gives n entries in all, SKILL.md being the first: many(500) adds f1 to f499.
  auto many = [](int n) {
    std::vector<ZipItem> items = {{"SKILL.md", kSkillMD}};
    for (int i = 1; i < n; ++i) items.push_back({"f" + std::to_string(i), ""});
    return items;
  };
  // Together with SKILL.md this makes exactly 50 MiB: 52428800 - 50 = 52428750 bytes. SKILL.md
  // itself therefore counts towards the limit.
  const std::string big(kMaxSkillPackageBytes - kSkillMD.size(), 'z');
  struct Case {
    std::string what;
    std::vector<ZipItem> items;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"500 entries", many(500), ""},
           {"501 entries", many(501), "skill ZIP contains too many files"},
           {"exactly 50 MiB", {{"SKILL.md", kSkillMD}, {"big", big}}, ""},
           {"one byte more", {{"SKILL.md", kSkillMD}, {"big", big + "z"}}, "skill ZIP is too large"},
       }) {
    testkit::TempDir dir;
    WriteZip(dir.path() / "p.zip", c.items);
    // The target does not exist beforehand here, unlike in the test above, so the unpacker has to
    // make it.
    EXPECT_EQ(Message(extractSkillZIP(dir / "p.zip", dir / "out")), c.error) << c.what;
  }
}

TEST(SkillFolderPackageTest, LimitsAndLinks) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "pkg";
  fs::create_directories(src / ".git");
  ASSERT_TRUE(base::WriteFileAtomic(src / "SKILL.md", kSkillMD).has_value());
  // SKILL.md plus the files 1 to 499 make 500. The package folder and .git are not counted, or the
  // copy below would already be over the limit. Files under .git are counted and copied like
  // others.
  for (int i = 1; i < kMaxSkillPackageFiles; ++i) {
    ASSERT_TRUE(base::WriteFileAtomic(src / ".git" / std::to_string(i), "").has_value());
  }
  EXPECT_EQ(Message(copySkillTree(src.string(), dir / "a")), "");
  EXPECT_TRUE(fs::exists(dir.path() / "a" / ".git" / "499"));
  // This is file 501, the first one over the limit.
  ASSERT_TRUE(base::WriteFileAtomic(src / "one-more", "").has_value());
  EXPECT_EQ(Message(copySkillTree(src.string(), dir / "b")), "skill package contains too many files");

  const fs::path sized = dir.path() / "sized";
  fs::create_directories(sized);
  ASSERT_TRUE(base::WriteFileAtomic(sized / "SKILL.md", kSkillMD).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(sized / "data", "").has_value());
  // Growing the file by resizing sets its length without writing 50 MiB of data. With the 50 bytes
  // of SKILL.md the sum is exactly the limit, and one byte more must fail.
  fs::resize_file(sized / "data", kMaxSkillPackageBytes - kSkillMD.size());
  EXPECT_EQ(Message(copySkillTree(sized.string(), dir / "c")), "");
  fs::resize_file(sized / "data", kMaxSkillPackageBytes - kSkillMD.size() + 1);
  EXPECT_EQ(Message(copySkillTree(sized.string(), dir / "d")), "skill package is too large");

  fs::create_directory_symlink(sized, dir.path() / "link");
  // The link points to a tree that is still one byte too large, so this error also shows that a
  // linked source is refused before its content is measured.
  EXPECT_EQ(Message(copySkillTree(dir / "link", dir / "e")), "skill packages cannot contain symbolic links");
  fs::create_symlink("/etc/hostname", sized / "inner");
  // Shrinks the package below the limit again, so that the inner link is the one reason left to
  // refuse it.
  fs::resize_file(sized / "data", 1);
  EXPECT_EQ(Message(copySkillTree(sized.string(), dir / "f")), "skill packages cannot contain symbolic links");
}

// Adds package making and a leftover check to the store fixture. Packages live in their own
// temporary folder, apart from the store's data, so what an import leaves behind can't be mistaken
// for its source.
class SkillImportTest : public SkillStoreTest {
 protected:
  // A folder package in pkgs_ named folder for the skill name (and skill key).
  std::string Package(const std::string& folder, const std::string& name, const std::string& key = "",
                      const std::string& description = "first") {
    // The values go into the YAML unquoted. One test relies on this and passes a name that breaks
    // the syntax.
    std::string text = "---\nname: " + name + "\ndescription: " + description + "\n";
    if (!key.empty()) text += "metadata:\n  zuduvozu: {skillKey: " + key + "}\n";
    fs::create_directories(pkgs_.path() / folder);
    // Writing to a folder that already exists replaces its SKILL.md and keeps its other files.
    EXPECT_TRUE(base::WriteFileAtomic(pkgs_.path() / folder / "SKILL.md", text + "---\n").has_value());
    return pkgs_ / folder;
  }
  // Nothing of an import is left in the work folder, nor a half move anywhere.
  void ExpectNoLeftovers(const fs::path& also = {}) {
    // The search looks at direct entries only. A blank or absent folder is skipped, as a store
    // that has imported nothing may not have made it yet.
    for (const fs::path& dir : {data_.path() / "work-store", UserRoot(), also}) {
      if (dir.empty() || !fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with("skill-import-") || name.find(".moving-") != std::string::npos) << e.path();
      }
    }
  }
  static std::string Error(const base::Result<WorkSkillRecord>& r) { return r ? "" : r.error().message(); }

  testkit::TempDir pkgs_;
};

TEST_F(SkillImportTest, ImportsRefusesAndReplaces) {
  auto store = Open();
  const std::string alpha = Package("alpha", "Alpha Tool");
  auto first = store->Import(base::Context(), {alpha, "user", false});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The folder is named after the skill and not after the package folder: "Alpha Tool" gives
  // "alpha-tool", though the source folder is "alpha".
  EXPECT_EQ(first->Path, (UserRoot() / "alpha-tool").string());
  // The package sets no skillKey, and the expected id is built with the skill name instead.
  EXPECT_EQ(first->ID, workSkillID("local-1", "user", "", "Alpha Tool"));
  EXPECT_TRUE(first->Enabled);
  ExpectNoLeftovers();

  struct Case {
    WorkSkillImportInput in;
    std::string error;
  };
  ASSERT_TRUE(base::WriteFileAtomic(pkgs_.path() / "notes.txt", "x").has_value());
  // The second case has a key of its own but still collides, because "alpha tool!!" is also
  // reduced to "alpha-tool". Scope names are compared exactly, so "User" is refused. The workspace
  // case fails because this store was opened without a workspace.
  for (const Case& c : std::vector<Case>{
           {{alpha, "user", false}, "a skill with the same config key already exists in this scope"},
           {{Package("other", "alpha tool!!", "other-key"), "user", false}, "skill destination already exists"},
           {{alpha, "bundled", false}, "invalid skill scope"},
           {{alpha, "User", false}, "invalid skill scope"},
           {{alpha, "workspace", false}, "workspace scope requires an active workspace"},
           {{pkgs_ / "notes.txt", "user", false}, "skill import must be a folder or ZIP file"},
           {{Package("bad", "x:\n y: [", ""), "user", false}, "invalid SKILL.md: "},
       }) {
    auto r = store->Import(base::Context(), c.in);
    // The comparison is by prefix because the parser's own text follows "invalid SKILL.md: ". The
    // second condition keeps an empty expectation from matching everything.
    EXPECT_TRUE(Error(r).starts_with(c.error) && !c.error.empty()) << c.in.Path << ": " << Error(r);
    ExpectNoLeftovers();
  }

  // Replacing keeps the switch and the creation time and parks nothing for good.
  ASSERT_TRUE(store->SetEnabled(base::Context(), first->ID, false).has_value());
  // The state before the replacement is kept to compare the creation time with it afterwards.
  auto [before, st] = store->Get(base::Context(), first->ID);
  ASSERT_TRUE(st.has_value());
  // Another package folder with the same skill name and no key leads to the same id and the same
  // destination, so this import needs the replace flag.
  const std::string again = Package("alpha2", "Alpha Tool", "", "second");
  ASSERT_TRUE(base::WriteFileAtomic(pkgs_.path() / "alpha2" / "new.txt", "n").has_value());
  auto replaced = store->Import(base::Context(), {again, "user", true});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(replaced->Path, first->Path);
  EXPECT_EQ(replaced->Description, "second");
  EXPECT_FALSE(replaced->Enabled);
  EXPECT_EQ(replaced->CreatedAt, before.Record.CreatedAt);
  EXPECT_TRUE(fs::exists(fs::path(first->Path) / "new.txt"));
  // The old copy is parked under the skill's id. That folder may stay behind, but it must be empty
  // once the new copy is recorded.
  const fs::path trash = data_.path() / "work-store" / "skill-trash" / first->ID;
  if (fs::exists(trash)) {
    EXPECT_TRUE(fs::is_empty(trash));
  }
  ExpectNoLeftovers();

  // A removed skill's id comes back as a new import; its old trash folder stays.
  ASSERT_TRUE(store->Remove(base::Context(), first->ID).has_value());
  auto back = store->Import(base::Context(), {alpha, "user", false});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_FALSE(back->DeletedAt);
  // The one entry is the copy that Remove put there. Importing the same id again must neither
  // reuse nor delete it.
  EXPECT_EQ(std::distance(fs::directory_iterator(trash), fs::directory_iterator()), 1);
  // Reads the skill again through the store, so the deletion mark is shown to be gone there too
  // and not just in the returned record.
  auto [detail, st2] = store->Get(base::Context(), first->ID);
  ASSERT_TRUE(st2.has_value());
  EXPECT_FALSE(detail.Record.DeletedAt);
}

TEST_F(SkillImportTest, AnImportIntoTheWorkspaceMakesItsSkillFolder) {
  testkit::TempDir ws;
  auto store = Open(ws.str());
  // Without this the test would prove nothing about who makes the folder.
  ASSERT_FALSE(fs::exists(ws.path() / "skills"));
  auto imported = store->Import(base::Context(), {Package("alpha", "Alpha Tool"), "workspace", false});
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(imported->Path, store->workspaceRoot() + "/skills/alpha-tool");
  EXPECT_TRUE(fs::exists(fs::path(imported->Path) / "SKILL.md"));
  // The person put it there through the panel: it needs no approval.
  EXPECT_TRUE(imported->Enabled);
  EXPECT_FALSE(imported->NeedsApproval);
}

TEST_F(SkillImportTest, RefusedRowWritePutsTheReplacedCopyBack) {
  auto store = Open();
  auto first = store->Import(base::Context(), {Package("one", "alpha", "", "first"), "user", false});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The trigger fires only on an update that sets the description to "second". The first import
  // passes, and the second fails at its row write, after the new files have been moved in.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON work_skill_state WHEN NEW.description='second' "
       "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  auto r = store->Import(base::Context(), {Package("two", "alpha", "", "second"), "user", true});
  EXPECT_TRUE(Error(r).ends_with("row refused")) << Error(r);
  auto text = base::ReadFile(fs::path(first->Path) / "SKILL.md");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("description: first"), std::string::npos);
  // is_empty throws when the folder is missing, so this line also requires that the old copy
  // really was parked under the id before it went back.
  EXPECT_TRUE(fs::is_empty(data_.path() / "work-store" / "skill-trash" / first->ID));
  ExpectNoLeftovers();
}

TEST_F(SkillImportTest, ZipAndLinkSources) {
  auto store = Open();
  WriteZip(pkgs_.path() / "p.ZIP", {{"my-skill/SKILL.md", kSkillMD}, {"my-skill/run.py", "print(1)"}});
  // Blanks around the path are trimmed, and the upper-case ".ZIP" is accepted as a ZIP.
  auto r = store->Import(base::Context(), {"  " + (pkgs_ / "p.ZIP") + " ", "user", false});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The name in SKILL.md decides the folder, so the archive's my-skill prefix does not appear.
  EXPECT_TRUE(fs::exists(UserRoot() / "alpha" / "run.py"));

  WriteZip(pkgs_.path() / "bad.zip", {{"SKILL.md", kSkillMD}, {"../x", "x"}});
  EXPECT_EQ(Error(store->Import(base::Context(), {pkgs_ / "bad.zip", "user", true})),
            "skill ZIP contains an unsafe path");
  Package("real", "beta");
  fs::create_directory_symlink(pkgs_.path() / "real", pkgs_.path() / "link");
  EXPECT_EQ(Error(store->Import(base::Context(), {pkgs_ / "link", "user", false})),
            "skill packages cannot contain symbolic links");
  // The text comes from outside the importer's own messages, so any error will do.
  EXPECT_FALSE(Error(store->Import(base::Context(), {pkgs_ / "missing", "user", false})).empty());
  ExpectNoLeftovers();
}

// Whether a and b lie on different file systems.
bool Apart(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  // A failed stat counts as not apart, which makes the caller skip the second file system.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST_F(SkillImportTest, MovesAcrossFileSystemsCopyThenDelete) {
  // Every rename failing with EXDEV (the copy's own last rename is a plain
  // one), then a real second file system when there is one.
  std::vector<std::string> workspaces;
  testkit::TempDir ws;
  workspaces.push_back(ws.str());
  std::optional<fs::path> shm;
  if (fs::is_directory("/dev/shm") && Apart("/dev/shm", data_.path())) {
    // mkdtemp writes the finished name into its argument, so this has to be a writable array and
    // not a string literal.
    char name[] = "/dev/shm/brindell-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) {
      shm = name;
      workspaces.push_back(name);
    }
  }
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    const bool injected = i == 0;
    workSkillStoreOptions options;
    if (injected) {
      // Returning EXDEV makes each move that uses this hook take the way meant for two file
      // systems, even on a machine with a single one.
      options.Moves.Rename = [](const std::string&, const std::string&) {
        return std::error_code(EXDEV, std::generic_category());
      };
    }
    auto store = Open(workspaces[i], std::move(options));
    const std::string pkg = Package("p" + std::to_string(i), "crosser");
    auto r = store->Import(base::Context(), {pkg, "workspace", false});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const fs::path folder = r->Path;
    EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
    // The parent is the workspace's skills folder, where a half-copied skill would show up under a
    // ".moving-" name.
    ExpectNoLeftovers(folder.parent_path());
    // The trash lies in the data folder, so removal crosses from the workspace to it, and Restore
    // below crosses back.
    ASSERT_TRUE(store->Remove(base::Context(), r->ID).has_value()) << workspaces[i];
    EXPECT_FALSE(fs::exists(folder));
    ExpectNoLeftovers(folder.parent_path());
    ASSERT_TRUE(store->Restore(base::Context(), r->ID).has_value());
    EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
    ExpectNoLeftovers(folder.parent_path());
    // The next pass opens a store on the same data folder.
    EXPECT_TRUE(store->Close().has_value());
  }
  if (shm) fs::remove_all(*shm);
}

}  // namespace
}  // namespace brindell::service::work
