/*
 * Installs copies of the fake-engine tool, scripts them through a JSON file beside the executable
 * and reads back the lines they append to a record file. FakeWebService builds on the same script
 * and record files, but also runs its copy on a port of its own and kills it on destruction. A
 * test normally installs, scripts, starts, and then asks for the records.
 */
#include "testing/fake_engine.h"

#include "testing/build_dirs.h"

#include "base/file.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brindell::testkit {

namespace fs = std::filesystem;
using nlohmann::json;

// Each call replaces the whole script. The record path is added here, so a "record" key given by
// the caller is overwritten.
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
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The engine appends each record in one write, but a read that meets the
  // write can see only its start: a line without its newline is not there yet.
  std::size_t start = 0;
  // With "A\nB" in the file only A is returned; B appears in a later call, once its newline is
  // there.
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = all.substr(start, nl - start);
    if (line.empty()) continue;
    json r = json::parse(line);
    // An empty filter accepts everything, while a record lacking the key counts as "" and fails a
    // non-empty filter.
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
  // The executable ends up at root/kind/os/arch/vendor/version/relative_exe, while the record file
  // sits directly under root.
  f.install = root / kind / p.os / p.arch / vendor / version;
  f.exe = f.install / relative_exe;
  f.record = root / (kind + ".requests.jsonl");
  fs::create_directories(f.exe.parent_path());
  fs::copy_file(fs::path(BuildToolsDir()) / "fake-engine", f.exe, fs::copy_options::overwrite_existing);
  return f;
}

FakeWebService::FakeWebService(const fs::path& dir, const std::string& name) : port_(FreeLoopbackPort()) {
  files_.root = dir;
  files_.install = dir;
  files_.exe = dir / name;
  files_.record = dir / (name + ".requests.jsonl");
  fs::create_directories(dir);
  // Unlinked rather than overwritten: an earlier copy may still be running.
  fs::remove(files_.exe);
  fs::copy_file(fs::path(BuildToolsDir()) / "fake-engine", files_.exe);
}

FakeWebService::~FakeWebService() {
  if (proc_) (void)proc_->Kill();
}

bool FakeWebService::Start(json script) {
  // The script is on disk before the process starts.
  files_.Script(std::move(script));
  platform::StartOptions o;
  o.executable = files_.exe;
  o.args = {"--port", std::to_string(port_)};
  auto p = platform::StartProcess(std::move(o));
  if (!p) return false;
  proc_ = *p;
  // A started process may not be listening yet, so this polls with GETs for up to Eventually's
  // default limit. False means either no start or no answer in time.
  return Eventually([&] {
    net::Client c;
    return static_cast<bool>(c.Get(base::Context(), URL() + "/"));
  });
}

std::string FakeWebService::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<json> FakeWebService::Requests(const std::string& method, const std::string& path) const {
  std::vector<json> out;
  for (json& r : files_.Records("request", path)) {
    // The method must match exactly: unlike an empty path, an empty method does not mean any.
    if (r.value("method", "") == method) out.push_back(std::move(r));
  }
  return out;
}

std::vector<pid_t> ProcessesRunning(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries such as "self" or "meminfo" turn into 0 and are skipped.
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || !platform::ProcessRunning(pid)) continue;
    std::error_code ec;
    // The link holds the resolved path, so exe must be absolute and free of symlinks to match. An
    // unreadable link gives an empty path and is passed over.
    if (fs::read_symlink(e.path() / "exe", ec) == exe) out.push_back(pid);
  }
  return out;
}

}  // namespace brindell::testkit
