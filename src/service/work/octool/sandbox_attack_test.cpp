// A hostile model's exec_command calls against the real bubblewrap (and
// pasta where it runs): each attack is refused or has no effect, as the
// owner and as an unprivileged account.
#include "service/work/octool/tools.h"

#include "base/text/text.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/octool/exec/test_util.h"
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
#include <sstream>
#include <thread>

namespace brindell::service::work::octool {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using testutil::FileText;
using testutil::PutFile;

// Answers every connection with a marker, as the API, the panel bridge or
// the skill socket would answer with something worth having.
class MarkerListener {
 public:
  // A TCP listener on 127.0.0.1 with port 0, or a unix socket at path.
  explicit MarkerListener(const std::string& unix_path = "") {
    if (unix_path.empty()) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        constexpr std::string_view kReply = "HTTP/1.0 200 OK\r\n\r\nMARKER-listener\n";
        ssize_t unused = write(c, kReply.data(), kReply.size());
        (void)unused;
        close(c);
      }
    });
  }
  ~MarkerListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The owner's world as the program leaves it: a home with credentials and
// start-up files, the data folder with its stores, config and skill socket
// and the workspace inside it, the cache and runtime folders.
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

  // What a command is for still works: the workspace is writable, the
  // model's own variables arrive, and the files it wrote are there.
  auto r = Exec({{"command", "echo \"$GREETING\" > note.txt && cat note.txt && id -u"}, {"env", {{"GREETING", "hi"}}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value("output", ""), "hi\n" + std::to_string(getuid()) + "\n");
  EXPECT_EQ(FileText(workspace_ / "note.txt"), "hi\n");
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

// The same table as the unprivileged account 65534, in a copy of this test
// binary that drops to it before anything starts.
TEST(SandboxAttackAsNobodyTest, EveryAttackIsRefusedOrWithoutEffect) {
  if (getuid() != 0) GTEST_SKIP() << "only root can drop to uid 65534 here";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  platform::CommandOptions options;
  options.timeout = std::chrono::minutes(5);
  options.combine_output = true;
  options.dir = "/";
  auto r = platform::RunCommand(base::Context(), "/usr/bin/setpriv",
                                {"--reuid", "65534", "--regid", "65534", "--clear-groups", "--",
                                 fs::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=SandboxAttackTest.EveryAttackIsRefusedOrWithoutEffect"},
                                options);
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
