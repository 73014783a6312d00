// A child program that the platform tests start: it prints, exits, sleeps,
// starts grandchildren and starts children of its own through the process
// layer, so tests can watch what happens to a whole tree.
#include "platform/fs/lock.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// pause() returns after a handled signal, hence the loop; the process stays until something ends
// it.
[[noreturn]] void SleepForever() {
  while (true) pause();
}

// Writes text to path through a rename, so a reader never sees half of it.
void WriteFileWhole(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the target in one step.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  // The block above has closed the stream, so its buffered text is written out before the file
  // gets its final name.
  std::rename(tmp.c_str(), path.c_str());
}

// Returns 2, apart from the 1 that modes return when one of their steps fails.
int Usage() {
  std::fprintf(stderr,
               "usage: platform_child print ARGS... | stderr TEXT | exit N | sleep SECONDS | env | pwd | cat | fds |\n"
               "       tree PIDFILE | job-parent PIDFILE job|detached | partial TEXT | lines N |\n"
               "       lock NAME READYFILE | sweep-self RESULTFILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "print") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "stderr" && argc == 3) {
    std::fprintf(stderr, "%s\n", argv[2]);
    return 0;
  }
  if (mode == "partial" && argc == 3) {
    // Adds no newline, so the reader gets an unfinished last line.
    std::fputs(argv[2], stdout);
    return 0;
  }
  if (mode == "lines" && argc == 3) {
    int n = std::atoi(argv[2]);
    for (int i = 1; i <= n; ++i) std::printf("line %d\n", i);
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc == 3) {
    // Fractions work: "0.25" becomes 250 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(std::atof(argv[2]) * 1000)));
    return 0;
  }
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (mode == "fds") {
    // Open descriptors other than the one this listing uses.
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds.push_back(e.path().filename());
    // Sorts as text, not by number, so "10" comes before "2".
    std::sort(fds.begin(), fds.end());
    for (const auto& fd : fds) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink("/proc/self/fd/" + fd, ec);
      // The listing's own descriptor is closed by now, so its link normally fails to read and is
      // skipped; links into /proc are dropped as well.
      if (!ec && target.string().rfind("/proc/", 0) != 0) std::printf("%s\n", fd.c_str());
    }
    return 0;
  }
  if (mode == "pwd") {
    std::printf("%s\n", std::filesystem::current_path().c_str());
    return 0;
  }
  if (mode == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
      if (write(1, buf, static_cast<std::size_t>(n)) != n) return 1;
    }
    return 0;
  }
  if (mode == "tree" && argc == 3) {
    // A grandchild in the same process group, as an engine's helper would be.
    pid_t grandchild = fork();
    // The grandchild never gets past this line, so only its parent writes the file.
    if (grandchild == 0) SleepForever();
    // Written after the fork as "parent grandchild", for example "120 121", so a reader that finds
    // the file has both ids.
    WriteFileWhole(argv[2], std::to_string(getpid()) + " " + std::to_string(grandchild) + "\n");
    SleepForever();
  }
  if (mode == "job-parent" && argc == 4) {
    auto self = brindell::platform::CurrentExecutable();
    if (!self) return 1;
    brindell::platform::StartOptions o;
    o.executable = *self;
    // The child runs this program's tree mode, so the file names the child and its grandchild, not
    // this process.
    o.args = {"tree", argv[2]};
    // Any word other than "detached" starts the child as a job.
    o.detached = std::string(argv[3]) == "detached";
    auto child = brindell::platform::StartProcess(std::move(o));
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().message().c_str());
      return 1;
    }
    // Never returns, so child stays in scope and its handle is not destroyed while this process
    // lives.
    SleepForever();
  }
  if (mode == "sweep-self" && argc == 3) {
    // Sweeps for its own executable while it runs a job: it must survive, its
    // job keeper too, while its job child (same executable) is ended.
    auto self = brindell::platform::CurrentExecutable();
    if (!self) return 1;
    brindell::platform::StartOptions o;
    o.executable = *self;
    o.args = {"sleep", "60"};
    auto child = brindell::platform::StartProcess(std::move(o));
    if (!child) return 1;
    pid_t keeper = 0;
    // Up to 500 rounds with 10 ms pauses, about five seconds plus scan time; keeper stays 0 if
    // none is found.
    for (int i = 0; i < 500 && keeper == 0; ++i) {
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        // The name in parentheses may itself hold spaces or ")", so fields are counted from the
        // last one: "42 (a) b) S 7" leaves "S 7", giving parent 7. Entries without a readable stat
        // file yield an empty line and are skipped.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        pid_t pid = std::atoi(e.path().filename().c_str());
        // The keeper is recognised as a direct child of this process that is not the job child
        // started above.
        if (ppid == getpid() && pid != (*child)->pid()) keeper = pid;
      }
      if (keeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto swept = brindell::platform::TerminateProcessesWithImagePath(self->string(), {}, nullptr);
    if (!swept) return 1;
    bool child_ended = (*child)->Wait(brindell::base::Context()).has_value();
    // "1 1" means the keeper still runs and the wait on the job child gave a result.
    WriteFileWhole(argv[2], std::to_string(brindell::platform::ProcessRunning(keeper) ? 1 : 0) + " " +
                                std::to_string(child_ended ? 1 : 0) + "\n");
    SleepForever();
  }
  if (mode == "lock" && argc == 4) {
    auto lock = brindell::platform::TryAcquireNamedLock(argv[2]);
    if (!lock) {
      std::fprintf(stderr, "%s\n", lock.error().message().c_str());
      return 1;
    }
    // Written only once the lock is held, so the file's appearance is the signal; lock stays in
    // scope during the endless sleep.
    WriteFileWhole(argv[3], "locked\n");
    SleepForever();
  }
  // Reached by unknown modes and by known ones with the wrong number of arguments, such as "sleep"
  // alone.
  return Usage();
}
