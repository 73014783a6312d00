// Helpers shared by the command manager's tests.
#pragma once

#include "base/file.h"
#include "base/text/time.h"
#include "service/work/octool/exec/manager.h"
#include "testing/common/wait.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace brindell::service::work::octool::testutil {

// Writes text to path, making its folders first.
inline void PutFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The text of path, or "" when it cannot be read.
inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A wall clock that moves only when the test says so.
class ManualClock {
 public:
  ManualClock() : now_ns_(base::Time::Now().UnixNano()) {}
  std::function<base::Time()> Fn() {
    return [this] { return base::Time::FromUnixNano(now_ns_.load()); };
  }
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ns_;
};

// Exec params for a command run in the foreground.
inline execParams Foreground(std::string command) {
  execParams p;
  p.Command = std::move(command);
  p.YieldMs = 0;
  return p;
}

// Exec params for a command sent to the background at once.
inline execParams Background(std::string command) {
  execParams p;
  p.Command = std::move(command);
  p.Background = true;
  return p;
}

// Polls the session until it has exited, collecting every polled line.
inline pollResult PollUntilExited(Manager& m, const std::string& id) {
  pollResult all;
  bool first = true;
  testkit::Eventually(
      [&] {
        auto r = m.poll(id, std::nullopt);
        if (!r) return true;
        if (first) all.Offset = r->Offset;
        first = false;
        if (!r->Output.empty()) all.Output += (all.Output.empty() ? "" : "\n") + r->Output;
        all.NextOffset = r->NextOffset;
        all.Status = r->Status;
        all.ExitCode = r->ExitCode;
        return r->Status == "exited";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  return all;
}

// How many processes of this machine have arg as one of their arguments;
// pids printed inside a PID namespace mean nothing out here.
inline int CountProcessesWithArg(const std::string& arg) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process that exits while its line is read fails the read (ESRCH);
    // it counts as gone.
    const std::string cmdline = base::ReadFile(std::string("/proc/") + e->d_name + "/cmdline").value_or("");
    std::size_t at = 0;
    while (at < cmdline.size()) {
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(at, end - at, arg) == 0) {
        ++count;
        break;
      }
      at = end + 1;
    }
  }
  closedir(proc);
  return count;
}

}  // namespace brindell::service::work::octool::testutil
