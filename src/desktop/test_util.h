// The brindell executable as the tests start it: headless, with a home
// folder of their own, its printed addresses read from its output; and the
// panel's services called through the headless bridge.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "desktop/app.h"
#include "manager/localmodel/gguf_writer.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "runtime/contract/vendor.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "utils/gpu/hardware.h"

namespace brindell::desktop::testutil {

using namespace std::chrono_literals;

// The version of the shipped llama.cpp manifest for this host, so that a
// build laid out as the installed runtime counts as current and nothing is
// fetched.
inline constexpr char kShippedLlamaVersion[] = "b12110";
// The same for the shipped stable-diffusion.cpp manifest of this host.
inline constexpr char kShippedSDCppVersion[] = "master-843-462d675";

// The panel's address as the program prints it ("http://127.0.0.1:<port>/#key=<key>")
// without the fragment, and the key the fragment carries.
inline std::string PanelBase(const std::string& panel) { return panel.substr(0, panel.find('#')); }
inline std::string PanelKey(const std::string& panel) {
  auto at = panel.find("#key=");
  return at == std::string::npos ? "" : panel.substr(at + 5);
}

// A bridge request to the panel at its printed address, with the key as a script hands it in.
inline net::ClientRequest PanelRequest(const std::string& panel, const std::string& method, const std::string& route) {
  net::ClientRequest req{method, PanelBase(panel) + "_brindell/" + route};
  req.header.Set("X-Brindell-Key", PanelKey(panel));
  return req;
}

// The result of a panel service method, called through the headless bridge
// of the panel printed at panel.
inline base::Result<nlohmann::json> PanelCall(const std::string& panel, const std::string& service,
                                              const std::string& method, const nlohmann::json& args,
                                              std::chrono::milliseconds limit) {
  net::Client client(net::ClientOptions{.timeout = limit});
  net::ClientRequest call = PanelRequest(panel, "POST", "call");
  call.body = nlohmann::json{{"service", service}, {"method", method}, {"args", args}}.dump();
  call.header.Set("Content-Type", "application/json");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  auto answer = client.Send(ctx, call);
  if (!answer) return tl::unexpected(answer.error());
  std::string body = (*answer)->ReadAll().value_or("");
  auto j = base::ParseJSON(body);
  if (!j) return base::Err("{} {}: {}", (*answer)->status, method, body);
  if ((*answer)->status != 200) return base::Err("{} {}: {}", (*answer)->status, method, body);
  return (*j)["result"];
}

// True once the program at panel reports its boot done, within twice a
// program start's deadline.
inline bool BootDone(const std::string& panel) {
  return testkit::Eventually(
      [&] {
        auto snap =
            PanelCall(panel, "BootService", "GetBootSnapshot", nlohmann::json::array(), std::chrono::seconds(10));
        return snap && snap->value("done", false);
      },
      2 * testkit::Deadline(testkit::Slow::kProgramStart));
}

// Imports the GGUF file at path through the panel as the text-generation
// model name with the given context size.
inline base::Result<nlohmann::json> ImportGGUF(const std::string& panel, const std::string& name,
                                               const std::filesystem::path& path, int context_size) {
  const nlohmann::json import = {{"source", "gguf"},
                                 {"name", name},
                                 {"type", "text-generation"},
                                 {"main_gguf_path", path.string()},
                                 {"context_size", context_size}};
  return PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}),
                   std::chrono::seconds(60));
}

// The last lines of the logs a program run in home wrote, for a failure to
// show what the program did: each "*.log" under home (its own log, its
// engines' logs, the standard error the tests keep), the most recently
// written last, lines_per_file of each and at most files of them.
inline std::string ProgramLogTail(const std::filesystem::path& home, std::size_t lines_per_file = 25,
                                  std::size_t files = 4) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, fs::path>> logs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".log")
      logs.emplace_back(it->last_write_time(ec), it->path());
  }
  // The program's own log (the one straight in a "logs" folder) always
  // comes, last so that its lines end the report; the engines' and the
  // services' logs in the folders below fill the rest, newest first.
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
    const bool a_main = a.second.parent_path().filename() == "logs";
    const bool b_main = b.second.parent_path().filename() == "logs";
    return a_main != b_main ? b_main : a.first < b.first;
  });
  if (logs.size() > files) logs.erase(logs.begin(), logs.end() - static_cast<std::ptrdiff_t>(files));
  std::string out;
  for (const auto& [when, path] : logs) {
    // Only the end of a long log: the lines wanted are the last ones.
    constexpr std::streamoff kTailBytes = 64 * 1024;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    in.seekg(size > kTailBytes ? size - kTailBytes : 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    const std::size_t from = lines.size() > lines_per_file ? lines.size() - lines_per_file : 0;
    out += "== " + fs::relative(path, home, ec).string() + " ==\n";
    for (std::size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  }
  return out.empty() ? "(no log under " + home.string() + ")\n" : out;
}

// A browser script's failure as a test shows it: what the script printed,
// then the last log lines of the program it drove, run in home.
inline std::string BrowserRunReport(const testkit::NodeRun& run, const std::filesystem::path& home) {
  return run.output + "\nthe program's last log lines:\n" + ProgramLogTail(home);
}

// Pids whose parent is pid, read from /proc.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class BrindellProcess {
 public:
  // exe: the program to run, the built one unless a test runs a copy of its own.
  explicit BrindellProcess(const std::filesystem::path& home, std::filesystem::path exe = BRINDELL_EXE_PATH)
      : home_(home), exe_(std::move(exe)) {}

  base::Status Start(std::vector<std::string> args = {"--headless"}, std::vector<std::string> env = {}) {
    platform::StartOptions o;
    o.executable = exe_;
    o.args = std::move(args);
    o.env = std::vector<std::string>{"HOME=" + home_.string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                     "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    // An entry of env replaces the one of the same name.
    for (const std::string& e : env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(*o.env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    }
    o.env->insert(o.env->end(), env.begin(), env.end());
    o.std_out = platform::Stdio::Lines([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    o.std_err = platform::Stdio::File(home_ / "stderr.log");
    auto p = platform::StartProcess(std::move(o));
    if (!p) return tl::unexpected(p.error());
    proc_ = *p;
    return base::Ok();
  }
  // The URL printed after "brindell: <what> ", once it is printed; empty,
  // with a failure that shows the program's last log lines, when it is not
  // printed within a program start's deadline.
  std::string Address(const std::string& what) {
    std::string url;
    auto printed = testkit::WaitFor(
        "brindell to print its " + what + " address", testkit::Slow::kProgramStart,
        [&] {
          std::lock_guard lock(mu_);
          for (const auto& l : lines_) {
            std::string prefix = "brindell: " + what + " ";
            if (l.rfind(prefix, 0) == 0) url = l.substr(prefix.size());
          }
          return !url.empty();
        },
        [this] { return LogTail(); });
    EXPECT_TRUE(printed) << printed.error().message();
    return url;
  }
  // The program's last log lines: its logs and standard error under the
  // home folder, then what it printed.
  std::string LogTail() {
    std::string out = ProgramLogTail(home_);
    std::lock_guard lock(mu_);
    out += "== standard output ==\n";
    const std::size_t from = lines_.size() > 25 ? lines_.size() - 25 : 0;
    for (std::size_t i = from; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }
  std::shared_ptr<platform::Process> proc() const { return proc_; }

 private:
  std::filesystem::path home_;
  std::filesystem::path exe_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<platform::Process> proc_;
};

// Ends the program with SIGTERM: it exits cleanly within the shutdown
// deadline, none of its children outlives it, and no process runs engine
// (named what in the message).
inline void StopAndExpectNothingLeft(BrindellProcess& b, const std::filesystem::path& engine, const std::string& what) {
  std::vector<pid_t> children = ChildrenOf(b.proc()->pid());
  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = b.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();
  for (pid_t c : children) EXPECT_NE(::kill(c, 0), 0) << "child " << c << " outlived the program";
  EXPECT_TRUE(testkit::ProcessesRunning(engine).empty()) << "a " << what << " outlived the program";
}

// A tiny llama GGUF header at path, enough for an import: the model the
// start-up tests import and start on fake-llama-server.
inline void WriteTinyLlamaGGUF(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  manager::localmodel::testutil::GGUFWriter()
      .String("general.name", "Tiny Llama")
      .String("general.architecture", "llama")
      .U32("llama.context_length", 1024)
      .WriteTo(path.string());
}

// A loopback fake of tools/ (by its executable's name) started as a child of
// the test; ready once it has printed "listening <port>".
class ToolServer {
 public:
  explicit ToolServer(const std::string& name, std::vector<std::string> args = {}) {
    platform::StartOptions opts;
    opts.executable = std::filesystem::path(BRINDELL_TOOLS_DIR) / name;
    opts.args = std::move(args);
    opts.std_out = platform::Stdio::Lines([this](std::string_view line) {
      if (line.substr(0, 10) == "listening ") port_ = std::atoi(std::string(line.substr(10)).c_str());
    });
    auto proc = platform::StartProcess(std::move(opts));
    EXPECT_TRUE(proc.has_value()) << proc.error().message();
    if (proc) proc_ = *proc;
    EXPECT_TRUE(testkit::Eventually([&] { return port_.load() > 0; }));
  }
  bool Ready() const { return port_.load() > 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_.load()); }

 private:
  std::atomic<int> port_{0};
  std::shared_ptr<platform::Process> proc_;
};

// A home folder of its own with a data folder, a private runtime folder and
// "config.yaml" holding the API port and extra (YAML after the api section).
class ProductHome {
 public:
  explicit ProductHome(const std::string& extra = "") {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    std::ofstream(data() / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n" << extra;
  }
  std::filesystem::path path() const { return home_.path(); }
  std::filesystem::path data() const { return home_.path() / ".brindell"; }

 private:
  testkit::TempDir home_;
};

// The programs named and the shared libraries beside exe, links kept, copied into dest.
inline void CopyEngineBuild(const std::string& exe, const std::string& program, const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  fs::create_directories(dest);
  for (const auto& e : fs::directory_iterator(fs::path(exe).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name == program || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
      fs::copy(e.path(), dest / name, fs::copy_options::copy_symlinks);
    }
  }
}

// The vendor the program will detect through the hardware probe its start-up builds.
inline std::string ProgramVendor() { return runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()); }

// A real llama.cpp build folder (the one of exe, scripts/engines llama) as
// the runtime's installed package in home, under the vendor the program will
// detect, so that its build is the one it looks for.
inline testkit::InstalledLlamaPackage InstallLlamaBuild(const ProductHome& home, const std::string& exe) {
  const std::filesystem::path stage = home.path() / "stage";
  CopyEngineBuild(exe, "llama-server", stage);
  const auto p = manifest::CurrentPlatform();
  return testkit::InstallLlamaPackage(home.data() / "runtimes", stage, p.os, p.arch, ProgramVendor(),
                                      kShippedLlamaVersion);
}

// The desktop run in this process, headless, until Stop: the only way to
// hand it build values of the test's own, or a rule for the addresses the
// assistant's web research may read pages from.
class InProcessProgram {
 public:
  // ota_update: the first start after an update; research_page_addresses
  // and manifests (which must outlive the program): see DesktopRunOptions.
  InProcessProgram(const std::filesystem::path& home, bool ota_update,
                   std::function<bool(std::string_view ip)> research_page_addresses = nullptr,
                   const base::EmbeddedTree* manifests = nullptr) {
    thread_ = std::thread([this, home, ota_update, research_page_addresses, manifests] {
      DesktopRunOptions o;
      o.headless = true;
      o.ota_update = ota_update;
      o.research_page_addresses = research_page_addresses;
      o.manifest_overlay = manifests;
      o.home = home.string();
      o.args = {"brindell", "--headless"};
      o.on_address = [this](const std::string& what, const std::string& url) {
        std::lock_guard lock(mu_);
        addresses_[what] = url;
      };
      base::Status st = RunDesktopApp(o);
      std::lock_guard lock(mu_);
      result_ = st ? std::string() : st.error().message();
      ended_ = true;
    });
  }
  ~InProcessProgram() { Stop(); }

  // The address once served; empty when the run ended first or took longer
  // than twice a program start's deadline.
  std::string Address(const std::string& what) {
    std::string url;
    testkit::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          if (auto it = addresses_.find(what); it != addresses_.end()) url = it->second;
          return !url.empty() || ended_;
        },
        2 * testkit::Deadline(testkit::Slow::kProgramStart));
    return url;
  }
  // Asks for the ordered shutdown as a terminate signal does; the run's
  // error, or empty when it ended cleanly.
  std::string Stop() {
    if (!thread_.joinable()) return result_;
    bool ended;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
    }
    // The run's signal watcher holds the handler once an address is out.
    if (!ended) ::kill(::getpid(), SIGTERM);
    thread_.join();
    return result_;
  }

 private:
  std::mutex mu_;  // guards the three fields below
  std::map<std::string, std::string> addresses_;
  std::string result_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace brindell::desktop::testutil
