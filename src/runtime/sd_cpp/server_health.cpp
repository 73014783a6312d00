/*
 * Copies the recorded servers under a shared lock, tests each copy for an ended process or a
 * closed port, then writes the result back under a unique lock and collects the failures.
 */
#include "runtime/sd_cpp/server_health.h"

#include "runtime/health.h"

namespace brindell::runtime::sd_cpp {

ServerHealth CheckServerHealth(std::shared_mutex& mu, std::map<std::string, ModelRuntimeInfo>& infos,
                               std::string_view exited_text, base::Time now) {
  std::vector<std::pair<std::string, ModelRuntimeInfo>> entries;
  {
    std::shared_lock lock(mu);
    for (const auto& [name, e] : infos) entries.emplace_back(name, e);
  }
  ServerHealth out;
  out.any = !entries.empty();
  for (const auto& [name, e] : entries) {
    base::Status st;
    if (RuntimeProcessExited(e.cmd)) {
      st = base::Err("{}", exited_text);
    } else {
      // Each server gets its own 3 s and they are probed in turn, so three silent ports can take 9
      // s.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(3));
      st = CheckTCPPort(ctx, e.Port);
    }
    std::unique_lock lock(mu);
    auto it = infos.find(name);
    // The same cmd means the same launch; the name alone would also match a restarted server.
    if (it != infos.end() && it->second.cmd == e.cmd) {
      it->second.LastHealthCheck = now;
      it->second.RunStatus = std::string(st ? kRunStatusRunning : kRunStatusError);
      it->second.HealthError = st ? "" : st.error().message();
    }
    if (!st) {
      out.failed.push_back(name);
      out.texts.push_back(st.error().message());
    }
  }
  return out;
}

}  // namespace brindell::runtime::sd_cpp
