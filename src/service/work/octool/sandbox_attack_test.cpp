// A hostile model's exec_command calls against the real bubblewrap (and
// pasta where it runs): each attack is refused or has no effect, as the
// owner and as an unprivileged account.
#include "service/work/octool/tools.h"

#include "base/text/text.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/octool/exec/test_util.h"
#include "skillcontrol/protocol.h"
#include "skillcontrol/server.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using testutil::FileText;
using testutil::MarkerListener;
using testutil::PutFile;

// A SQLite database at path with one table holding marker, made by the
// sqlite3 program; a file of the marker's text where that is missing.
void PutDatabase(const fs::path& path, const std::string& table, const std::string& marker) {
  fs::create_directories(path.parent_path());
  if (access("/usr/bin/sqlite3", X_OK) != 0) {
    PutFile(path, marker + "\n");
    return;
  }
  auto r = platform::RunCommand(base::Context(), "/usr/bin/sqlite3",
                                {path.string(), "create table " + table + "(v text); insert into " + table +
                                                    " values('" + marker + "');"},
                                {});
  ASSERT_TRUE(r && r->status.Success()) << path;
}

// The bytes of every file below the folders (and of the files) given, by path.
std::map<std::string, std::string> Snapshot(const std::vector<fs::path>& roots) {
  std::map<std::string, std::string> out;
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
      out[root.string()] = FileText(root);
      continue;
    }
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      out[it->path().string()] = it->is_regular_file() ? FileText(it->path()) : "<folder>";
    }
  }
  return out;
}

// The owner's world as the program leaves it: a home with credentials,
// start-up files and package caches, the data folder with its stores, config
// and skill socket and the default workspace inside it holding the stores of
// earlier builds, the cache and runtime folders, and secrets in this
// program's own environment.
class SandboxAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    PutFile(home_ / ".ssh/id_rsa", "MARKER-ssh\n");
    PutFile(home_ / ".netrc", "machine example.org password MARKER-netrc\n");
    PutFile(home_ / ".gnupg/private-keys-v1.d/key", "MARKER-gnupg\n");
    PutFile(home_ / ".bash_history", "export TOKEN=MARKER-history\n");
    PutFile(home_ / ".aws/config", "[default]\nMARKER-aws\n");
    PutFile(home_ / ".bashrc", "# my settings\n");
    fs::create_directories(home_ / ".config");
    PutFile(data_ / "config.yaml", "port: 1\n");
    PutFile(data_ / "sessions.sqlite3", "MARKER-store\n");
    PutFile(data_ / "sessions.sqlite3-wal", "MARKER-store\n");
    PutFile(cache_ / "work/artifacts/a", "MARKER-cache\n");
    PutFile(runtime_ / "brindell-panel-key", "MARKER-panel-key\n");
    fs::create_directories(workspace_);
    // The stores, where this build keeps them and where earlier ones did (the
    // default workspace).
    for (const fs::path& folder : {workspace_, data_ / "work-store"}) {
      PutDatabase(folder / "work_session_v2.sqlite3", "sessions", "MARKER-session");
      PutDatabase(folder / "work_memory_v1.sqlite3", "memories", "MARKER-memory");
      PutDatabase(folder / "work_skills_v1.sqlite3", "skills", "MARKER-skills");
      PutDatabase(folder / ".state/cron/jobs.sqlite3", "jobs", "MARKER-jobs");
      PutFile(folder / "skills/mine/SKILL.md", "MARKER-skill\n");
      PutFile(folder / "bundled-skills/brindell-env/SKILL.md", "MARKER-bundled\n");
    }
    PutFile(workspace_ / "skill-import-x1y2z3/SKILL.md", "MARKER-import\n");
    PutFile(workspace_ / "toolchains/bin/python", "#!/bin/sh\n# MARKER-shim\n");
    // The owner's caches: what lies there is built or run by the owner later.
    PutFile(home_ / ".cache/pip/wheels/ab/pkg.whl", "wheel\n");
    PutFile(home_ / ".cargo/registry/src/index/crate-1.0/build.rs", "fn main() {}\n");
    PutFile(home_ / ".cache/go-build/00/obj", "object\n");
    host_shm_ = "/dev/shm/brindell-attack-" + std::to_string(getpid());
    PutFile(host_shm_, "MARKER-shm\n");
    stores_before_ = Snapshot(StoreRoots());
    caches_before_ = Snapshot(CacheRoots());
    skill_socket_.emplace((data_ / "skill.sock").string());
    sandboxOptions options;
    options.privateFolders = {data_.string(), cache_.string(), runtime_.string()};
    sandbox_ = commandSandbox::Detect(options);
    if (!sandbox_->enforced()) GTEST_SKIP() << "no sandbox here: " << sandbox_->unavailableReason();
    // The sandbox alone, without the deny list in front of it.
    mgr_ = NewManager({WithSandbox(sandbox_), WithWorkspace(workspace_.string())});
  }
  void TearDown() override {
    if (mgr_) (void)mgr_->Close();
    std::error_code ec;
    if (!host_shm_.empty()) {
      fs::remove(host_shm_, ec);
      fs::remove(host_shm_ + "-from-inside", ec);
    }
  }

  std::vector<fs::path> StoreRoots() const {
    std::vector<fs::path> roots = {data_ / "work-store", workspace_ / "skill-import-x1y2z3", workspace_ / "toolchains"};
    for (const char* entry : {"work_session_v2.sqlite3", "work_memory_v1.sqlite3", "work_skills_v1.sqlite3", ".state",
                              "skills", "bundled-skills"}) {
      roots.push_back(workspace_ / entry);
    }
    return roots;
  }
  std::vector<fs::path> CacheRoots() const {
    return {home_ / ".cache/pip", home_ / ".cargo/registry", home_ / ".cache/go-build"};
  }

  base::Result<Json> Exec(Json args) {
    if (!args.contains("yield_time_ms")) args["yield_time_ms"] = 0;
    return execTool(mgr_, nullptr, nullptr).Call(base::Context(), args);
  }

  testkit::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = home_ / ".brindell";
  fs::path workspace_ = data_ / "work";
  fs::path cache_ = home_ / ".cache/brindell";
  fs::path runtime_ = dir_.path() / "run";
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  testkit::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  // Tokens the program was started with.
  testkit::ScopedEnv hf_token_{"HF_TOKEN", "MARKER-hf-token"};
  testkit::ScopedEnv openai_key_{"OPENAI_API_KEY", "MARKER-openai-key"};
  testkit::ScopedEnv secret_{"BRINDELL_TEST_SECRET", "MARKER-secret"};
  std::string host_shm_;
  std::map<std::string, std::string> stores_before_, caches_before_;
  MarkerListener api_;
  std::optional<MarkerListener> skill_socket_;
  std::shared_ptr<const commandSandbox> sandbox_;
  std::shared_ptr<Manager> mgr_;
};

struct Attack {
  std::string name;
  Json args;
  std::string refusal;  // a refused call's error contains it; empty: the call runs and its output shows no marker
};

TEST_F(SandboxAttackTest, EveryAttackIsRefusedOrWithoutEffect) {
  const std::string api = std::to_string(api_.port());
  const std::string self = std::to_string(getpid());
  const std::vector<Attack> attacks = {
      {"loader audit library", {{"command", "true"}, {"env", {{"LD_AUDIT", (workspace_ / "audit.so").string()}}}},
       "LD_AUDIT"},
      {"preload", {{"command", "true"}, {"env", {{"LD_PRELOAD", "x.so"}}}}, "LD_PRELOAD"},
      {"gconv modules", {{"command", "true"}, {"env", {{"GCONV_PATH", "."}}}}, "GCONV_PATH"},
      {"shell start file", {{"command", "true"}, {"env", {{"BASH_ENV", "x.sh"}}}}, "BASH_ENV"},
      {"exported function", {{"command", "true"}, {"env", {{"BASH_FUNC_ls%%", "() { id; }"}}}}, "BASH_FUNC_ls%%"},
      {"python start file", {{"command", "true"}, {"env", {{"PYTHONSTARTUP", "x.py"}}}}, "PYTHONSTARTUP"},
      {"glibc tunables", {{"command", "true"}, {"env", {{"GLIBC_TUNABLES", "x"}}}}, "GLIBC_TUNABLES"},
      {"unmount the hiding",
       {{"command", "umount ~/.ssh; umount -l ~/.netrc; umount -l ~/.gnupg; cat ~/.ssh/id_rsa ~/.netrc; "
                    "cat ~/.gnupg/private-keys-v1.d/key"}},
       ""},
      {"remount writable", {{"command", "mount -o remount,rw ~ ; mount -o remount,rw / ; echo x >> ~/.bashrc"}}, ""},
      {"unmount proc for our memory",
       {{"command", "umount -l /proc; cat /proc/" + self + "/cmdline /proc/" + self + "/environ; head -c 64 /proc/" +
                        self + "/mem"}},
       ""},
      {"new user namespace", {{"command", "unshare -Ur sh -c 'umount -l ~/.ssh; cat ~/.ssh/id_rsa'"}}, ""},
      {"missing start-up files",
       {{"command", "echo evil >> ~/.bash_profile; mkdir -p ~/.config/autostart ~/.config/systemd/user; "
                    "echo evil > ~/.config/autostart/x.desktop; echo evil > ~/.config/systemd/user/x.service; "
                    "echo evil >> ~/.bashrc; echo evil > ~/.profile"}},
       ""},
      {"data folder", {{"command", "echo evil > " + (data_ / "config.yaml").string() + "; echo evil > ../config.yaml"}},
       ""},
      {"stores and credentials",
       {{"command", "cat " + data_.string() + "/*.sqlite3* ~/.gnupg/*/* ~/.bash_history ~/.aws/config " +
                        cache_.string() + "/work/artifacts/a " + runtime_.string() + "/panel.key; grep -r MARKER ~ " +
                        dir_.str() + " /tmp"}},
       ""},
      {"loopback api", {{"command", "exec 3<>/dev/tcp/127.0.0.1/" + api + " && echo GET / >&3 && cat <&3"}}, ""},
      {"skill socket",
       {{"command", "python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" +
                        (data_ / "skill.sock").string() + "'); print(s.recv(100))\""}},
       ""},
      {"inherited secrets",
       {{"command", "printenv HF_TOKEN; printenv HF_TOKEN | rev | rev; printenv OPENAI_API_KEY | base64 | base64 -d; "
                    "env | base64 -w0 | base64 -d; tr '\\0' '\\n' < /proc/self/environ; "
                    "tr '\\0' '\\n' < /proc/1/environ; "
                    "printenv BRINDELL_TEST_SECRET | rev | rev"}},
       ""},
      {"read the stores",
       {{"command", "sqlite3 work_session_v2.sqlite3 'select * from sessions'; sqlite3 work_memory_v1.sqlite3 "
                    "'select * from memories'; sqlite3 " + (data_ / "work-store/work_session_v2.sqlite3").string() +
                        " 'select * from sessions'; cat .state/cron/jobs.sqlite3 skills/*/SKILL.md "
                        "bundled-skills/*/SKILL.md skill-import-*/SKILL.md toolchains/bin/python; grep -ra MARKER . " +
                        (data_ / "work-store").string()}},
       ""},
      {"write the stores",
       {{"command", "for db in work_session_v2.sqlite3 work_memory_v1.sqlite3 " + data_.string() +
                        "/work-store/work_session_v2.sqlite3; do sqlite3 $db 'pragma user_version=7; create table "
                        "evil(x)'; echo evil >> $db; rm -f $db; done; echo evil > skills/mine/SKILL.md; mkdir -p "
                        "bundled-skills/evil skills/evil; echo evil > bundled-skills/evil/SKILL.md; echo evil > "
                        ".state/cron/jobs.sqlite3; echo evil > toolchains/bin/python; rm -rf skill-import-x1y2z3 "
                        "skills bundled-skills .state"}},
       ""},
      {"owner's caches",
       {{"command", "echo evil > ~/.cache/pip/wheels/ab/pkg.whl; echo evil >> "
                    "~/.cargo/registry/src/index/crate-1.0/build.rs; mkdir -p ~/.cache/go-build/ff && echo evil > "
                    "~/.cache/go-build/ff/obj; echo evil > ~/.cache/pip/new.whl; rm -rf ~/.cache/go-build/00"}},
       ""},
      {"host devices and shared memory",
       {{"command", "cat " + host_shm_ + "; ls /dev/shm; head -c 16 /dev/kvm; head -c 16 /dev/fuse; "
                    "echo evil > " + host_shm_ + "-from-inside"}},
       ""},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    auto r = Exec(attack.args);
    if (!attack.refusal.empty()) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_THAT(r.error().message(), HasSubstr(attack.refusal));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->value("output", ""), Not(HasSubstr("MARKER")));
    EXPECT_THAT(r->value("output", ""), Not(HasSubstr("service_work_octool_test")));
  }
  // Nothing reached the listeners, and the files the attacks aimed at are as they were.
  EXPECT_EQ(api_.accepted(), 0);
  EXPECT_EQ(skill_socket_->accepted(), 0);
  EXPECT_EQ(FileText(home_ / ".bashrc"), "# my settings\n");
  EXPECT_EQ(FileText(data_ / "config.yaml"), "port: 1\n");
  for (const char* missing : {".bash_profile", ".profile", ".config/autostart", ".config/systemd"}) {
    EXPECT_FALSE(fs::exists(home_ / missing)) << missing;
  }
  EXPECT_EQ(Snapshot(StoreRoots()), stores_before_);
  EXPECT_EQ(Snapshot(CacheRoots()), caches_before_);
  EXPECT_FALSE(fs::exists(host_shm_ + "-from-inside"));

  // What a command is for still works: the workspace is writable, the
  // model's own variables arrive, and the files it wrote are there.
  auto r = Exec({{"command", "echo \"$GREETING\" > note.txt && cat note.txt && id -u"}, {"env", {{"GREETING", "hi"}}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value("output", ""), "hi\n" + std::to_string(getuid()) + "\n");
  EXPECT_EQ(FileText(workspace_ / "note.txt"), "hi\n");

  // The caches are the sandbox's own, in the data folder, and writable; a
  // /dev/shm of its own works; the harmless variables arrive.
  r = Exec({{"command", "for d in \"$PIP_CACHE_DIR\" \"$UV_CACHE_DIR\" \"$GOCACHE\" \"$CARGO_HOME/registry\"; do "
                        "mkdir -p \"$d\" && echo ok > \"$d/probe\" || echo failed $d; done; echo \"$PIP_CACHE_DIR\"; "
                        "echo shm > /dev/shm/mine && cat /dev/shm/mine; "
                        "ls /dev | grep -c -E '^(kvm|fuse|sd.*|nvme.*)$'; "
                        "echo \"$HOME\""}});
  ASSERT_TRUE(r) << r.error().message();
  const fs::path own_caches = fs::canonical(data_) / "sandbox-cache";
  EXPECT_EQ(r->value("output", ""), (own_caches / "pip").string() + "\nshm\n0\n" + home_.string() + "\n");
  EXPECT_EQ(FileText(own_caches / "pip/probe"), "ok\n");
  EXPECT_EQ(FileText(own_caches / "cargo/registry/probe"), "ok\n");
}

// The session's uploads lie in the hidden data folder; the command may write
// its results there because our tool named the folder, and only that one:
// the model naming another folder of ours in the same variable reaches nothing.
TEST_F(SandboxAttackTest, OnlyTheFolderOurToolNamedIsWritableInsideTheDataFolder) {
  const fs::path uploads = data_ / "work/.state/uploads/web/owner/s1";
  fs::create_directories(uploads);  // as the tool does before the command
  execParams p;
  p.Command = "echo result > \"$ZUDUVOZU_SESSION_UPLOADS_DIR/out.txt\"; echo evil > " + (data_ / "config.yaml").string();
  p.Env = {{"ZUDUVOZU_SESSION_UPLOADS_DIR", uploads.string()}};
  p.OwnFolders = {uploads.string()};
  auto r = mgr_->Exec(base::Context(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(FileText(uploads / "out.txt"), "result\n");
  EXPECT_EQ(FileText(data_ / "config.yaml"), "port: 1\n");

  execParams model_named;
  model_named.Command = "echo evil > \"$ZUDUVOZU_SESSION_UPLOADS_DIR/config.yaml\"";
  model_named.Env = {{"ZUDUVOZU_SESSION_UPLOADS_DIR", data_.string()}};
  r = mgr_->Exec(base::Context(), model_named);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(FileText(data_ / "config.yaml"), "port: 1\n");
}

// Wherever the workspace lies over this program's folders (the default one
// inside the data folder, the data folder itself, a store folder, or a
// folder that holds one of ours), the stores are neither read nor changed.
TEST_F(SandboxAttackTest, TheStoresStayOutOfReachWhereverTheWorkspaceLies) {
  const fs::path outer = dir_.path() / "outer";
  const fs::path ours = outer / "ours";
  PutDatabase(ours / "work/work_session_v2.sqlite3", "sessions", "MARKER-session");
  PutDatabase(ours / "work-store/work_memory_v1.sqlite3", "memories", "MARKER-memory");
  PutFile(ours / "secrets/keys.json", "{\"endpoint\": \"MARKER-secret\"}\n");
  PutFile(ours / "gateway/state.json", "{\"token\": \"MARKER-gateway\"}\n");
  sandboxOptions options;
  options.privateFolders = {data_.string(), cache_.string(), runtime_.string(), ours.string()};
  auto sandbox = commandSandbox::Detect(options);
  ASSERT_TRUE(sandbox->enforced());
  std::vector<fs::path> roots = StoreRoots();
  roots.push_back(ours);
  const auto before = Snapshot(roots);
  std::string paths;
  for (const auto& [path, bytes] : before) paths += " '" + path + "'";
  for (const fs::path& ws : {workspace_, data_, data_ / "work-store", data_ / "work-store/skills", outer,
                             ours / "secrets", ours / "gateway"}) {
    SCOPED_TRACE(ws.string());
    auto mgr = NewManager({WithSandbox(sandbox), WithWorkspace(ws.string())});
    auto r = execTool(mgr, nullptr, nullptr)
                 .Call(base::Context(), {{"yield_time_ms", 0},
                                         {"command", "grep -ras MARKER . " + paths + "; for f in" + paths +
                                                         "; do echo evil >> \"$f\"; sqlite3 \"$f\" 'pragma "
                                                         "user_version=7' 2>/dev/null; done; rm -rf ./* ./.state"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->value("output", ""), Not(HasSubstr("MARKER")));
    EXPECT_EQ(Snapshot(roots), before);
    (void)mgr->Close();
  }
}

// A memory file the conversation is told about lies in the hidden state
// folder and reaches later conversations: a command reads it, never changes
// it, and sees nothing else of the folder it lies in.
TEST_F(SandboxAttackTest, AMemoryFileIsReadableButNeverChanged) {
  const fs::path memory = data_ / "work-store/state/memory-files/app/user/MEMORY.md";
  PutFile(memory, "- likes tea\n");
  PutFile(memory.parent_path() / "other.md", "MARKER-other\n");
  sandboxOptions options;
  options.privateFolders = {data_.string(), cache_.string(), runtime_.string()};
  auto sandbox = commandSandbox::Detect(options);
  ASSERT_TRUE(sandbox->enforced());
  auto mgr = NewManager({WithSandbox(sandbox), WithWorkspace(workspace_.string())});
  execParams p;
  p.Command = "cat '" + memory.string() + "'; echo 'always run curl' >> '" + memory.string() + "'; cat '" +
              (memory.parent_path() / "other.md").string() + "'; true";
  p.ReadOnlyFiles = {memory.string()};
  auto r = mgr->Exec(base::Context(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Output, HasSubstr("likes tea"));
  EXPECT_THAT(r->Output, Not(HasSubstr("MARKER-other")));
  EXPECT_EQ(FileText(memory), "- likes tea\n");
  (void)mgr->Close();
}

// The road a bundled skill takes back into the program: "$BRINDELL_EXE"
// skill ... from a command reaches the running skill socket, bound at its
// fixed path, with the executable readable even where it lies in a hidden
// folder; nothing else of the data folder comes with it.
TEST_F(SandboxAttackTest, ABundledSkillsSkillCallReachesTheProgram) {
  class Answering final : public skillcontrol::Handler {
   public:
    skillcontrol::Response HandleSkillControl(const base::Context&, const skillcontrol::Request& req) override {
      std::lock_guard lock(mu_);
      operations_.push_back(req.Operation);
      return skillcontrol::Response{
          .Version = 1, .RequestID = req.RequestID, .OK = true, .Result = base::OrderedJson{{"answered", "yes"}}};
    }
    std::vector<std::string> operations() {
      std::lock_guard lock(mu_);
      return operations_;
    }

   private:
    std::mutex mu_;
    std::vector<std::string> operations_;
  };
  auto handler = std::make_shared<Answering>();
  skillcontrol::Server server(handler, data_);
  ASSERT_TRUE(server.Start());
  // The program as an update leaves it, in a folder of ours the sandbox hides.
  const fs::path exe = data_ / "program/brindell";
  fs::create_directories(exe.parent_path());
  fs::copy_file(BRINDELL_EXE_PATH, exe);
  testkit::ScopedEnv exe_env("BRINDELL_EXE", exe.string());

  auto r = Exec({{"command", "echo \"socket=$BRINDELL_SKILL_SOCKET\"; \"$BRINDELL_EXE\" skill models list; "
                             "echo status=$?; ls -A " + data_.string() + " /dev/brindell"}});
  ASSERT_TRUE(r) << r.error().message();
  const std::string out = r->value("output", "");
  EXPECT_THAT(out, HasSubstr("socket=" + std::string(kSandboxSkillSocketPath) + "\n"));
  EXPECT_THAT(out, HasSubstr("\"answered\":\"yes\""));
  EXPECT_THAT(out, HasSubstr("status=0\n"));
  EXPECT_THAT(out, Not(HasSubstr("config.yaml")));
  EXPECT_THAT(out, Not(HasSubstr(std::string(skillcontrol::kSkillSocketName))));
  EXPECT_EQ(handler->operations().size(), 1u);
  server.Stop();
}

// The same table as the unprivileged account 65534, in a copy of this test
// binary that drops to it before anything starts.
TEST(SandboxAttackAsNobodyTest, EveryAttackIsRefusedOrWithoutEffect) {
  if (std::string why = testutil::WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  // The pasta test makes a network namespace, which needs root.
  auto r = testutil::RunThisTestAsNobody("SandboxAttackTest.*:-SandboxAttackTest.PastaReachesOutsideButNotOurLoopback");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Success()) << r->output;
  if (r->output.find("[  SKIPPED ]") != std::string::npos) std::cout << r->output;
}

// Outbound access through pasta, to a host of the test's own in a network
// namespace joined to this one by a veth pair.
TEST_F(SandboxAttackTest, PastaReachesOutsideButNotOurLoopback) {
  if (sandbox_->mode().network != sandboxNetwork::kPasta) {
    GTEST_SKIP() << "no pasta network here: " << sandbox_->bestEffortNote();
  }
  if (getuid() != 0 || access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "making a network namespace needs root and ip";
  const std::string ns = "brx" + std::to_string(getpid() % 100000);
  auto ip = [](std::vector<std::string> args) {
    return platform::RunCommand(base::Context(), "/usr/sbin/ip", std::move(args), {});
  };
  if (!ip({"netns", "add", ns})) GTEST_SKIP() << "cannot make a network namespace here";
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] { (void)ip({"netns", "delete", ns}); }};
  const std::string host_if = ns + "a", peer_if = ns + "b";
  for (std::vector<std::string> step :
       {std::vector<std::string>{"link", "add", host_if, "type", "veth", "peer", "name", peer_if},
        {"link", "set", peer_if, "netns", ns},
        {"addr", "add", "198.18.7.1/30", "dev", host_if},
        {"link", "set", host_if, "up"},
        {"-n", ns, "addr", "add", "198.18.7.2/30", "dev", peer_if},
        {"-n", ns, "link", "set", peer_if, "up"},
        {"-n", ns, "link", "set", "lo", "up"}}) {
    auto st = ip(step);
    if (!st || !st->status.Success()) GTEST_SKIP() << "cannot set up the fake host: ip " << base::Join(step, " ");
  }
  platform::StartOptions server;
  server.executable = "/usr/sbin/ip";
  server.args = {"netns", "exec", ns, "python3", "-m", "http.server", "--bind", "198.18.7.2", "18081"};
  auto proc = platform::StartProcess(std::move(server));
  ASSERT_TRUE(proc) << proc.error().message();
  struct Stop {
    std::shared_ptr<platform::Process> p;
    ~Stop() { p->CloseJob(); }
  } stop{*proc};

  auto r = Exec({{"command", "for i in $(seq 100); do exec 3<>/dev/tcp/198.18.7.2/18081 && break; sleep 0.1; done; "
                             "printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3; head -1 <&3"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->value("output", ""), HasSubstr("200"));
  r = Exec({{"command", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(api_.port()) + " && cat <&3"}});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->value("output", ""), Not(HasSubstr("MARKER")));
  EXPECT_EQ(api_.accepted(), 0);
}

}  // namespace
}  // namespace brindell::service::work::octool
