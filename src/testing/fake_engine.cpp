#include "testing/fake_engine.h"

#include "base/file.h"
#include "manifest/platform.h"
#include "platform/process.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace brindell::testkit {

namespace fs = std::filesystem;
using nlohmann::json;

void FakeEngineInstall::Script(json script) const {
  script["record"] = record.string();
  // A throw fails the test that asked, as an assertion would.
  if (auto st = base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()); !st) {
    throw std::runtime_error("write fake engine script: " + st.error().message());
  }
}

std::vector<json> FakeEngineInstall::Records(const std::string& event, const std::string& path) const {
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json r = json::parse(line);
    if (!event.empty() && r.value("event", "") != event) continue;
    if (!path.empty() && r.value("path", "") != path) continue;
    out.push_back(std::move(r));
  }
  return out;
}

FakeEngineInstall InstallFakeEngine(const fs::path& root, const std::string& kind, const std::string& relative_exe,
                                    const std::string& version, const std::string& vendor) {
  auto p = manifest::CurrentPlatform();
  FakeEngineInstall f;
  f.root = root;
  f.install = root / kind / p.os / p.arch / vendor / version;
  f.exe = f.install / relative_exe;
  f.record = root / (kind + ".requests.jsonl");
  fs::create_directories(f.exe.parent_path());
  fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", f.exe, fs::copy_options::overwrite_existing);
  return f;
}

std::vector<pid_t> ProcessesRunning(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || !platform::ProcessRunning(pid)) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) out.push_back(pid);
  }
  return out;
}

}  // namespace brindell::testkit
