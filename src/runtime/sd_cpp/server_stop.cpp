/*
 * Ends recorded servers one at a time: first the child, then other processes of the same
 * executable, then the table entry.
 */
#include "runtime/sd_cpp/server_stop.h"

#include <set>

#include "platform/process/process_util.h"

namespace brindell::runtime::sd_cpp {

namespace {

void EndImageServer(ModelServers<>::Map& map, ModelServers<>::Map::iterator it, const std::string& exe,
                    const logger::Logger& log) {
  // The sweep goes by executable path, which the other models' servers share, so their pids are
  // gathered beforehand.
  std::set<pid_t> others;
  for (const auto& [n, e] : map) {
    if (n != it->first && e.process && e.process->pid() > 0) others.insert(e.process->pid());
  }
  EndImageServerChild(it->second.process);
  std::vector<pid_t> ended;
  (void)platform::TerminateOwnProcessesWithImagePath(exe, others, &ended);
  for (pid_t pid : ended) log.Info("已结束占用目标 exe 的进程", {{"pid", pid}});
  // Erased last, since the iterator is used for the name and the process above.
  map.erase(it);
}

}  // namespace

void EndImageServerChild(const std::shared_ptr<platform::Process>& proc) {
  if (!proc) return;
  if (proc->pid() > 0) platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
  proc->CloseJob();
}

ImageServersStop StopImageServersLocked(ModelServers<>::Map& map, const std::string& name, const std::string& exe,
                                        const logger::Logger& log) {
  ImageServersStop out;
  // Each round spares the servers not yet reached; they end in their own round.
  if (name.empty()) {
    while (!map.empty()) EndImageServer(map, map.begin(), exe, log);
  } else {
    auto it = map.find(name);
    if (it == map.end()) return out;
    EndImageServer(map, it, exe, log);
  }
  out.found = true;
  out.empty = map.empty();
  out.pids = ModelServers<>::PidsOf(map);
  return out;
}

}  // namespace brindell::runtime::sd_cpp
