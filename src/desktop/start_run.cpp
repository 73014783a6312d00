// The last phase: the event loop until the user or a signal quits, then the
// ordered shutdown.
#include "api/agui/tools/builtin/stores.h"
#include "api/server_manager.h"
#include "desktop/start.h"
#include "desktop/wiring/signal_watcher.h"
#include "desktop/wiring/status_pipe.h"
#include "desktop/wiring/tokenrouter_wiring.h"
#include "logger/logger.h"
#include "manager/manager.h"
#include "manager/startup_state.h"
#include "platform/fs/junction.h"
#include "service/telemetry/telemetry_service.h"
#include "service/tokenrouter/service.h"
#include "service/visualmonitor/service.h"
#include "service/work/service.h"
#include "shell/application.h"
#include "shell/single_instance.h"
#include "shell/window/window_state.h"
#include "skillcontrol/server.h"
#include "skillcontrol/service/service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownDeadline = 45s;
constexpr auto kTelemetryShutdownGrace = 2s;

// What keeps dir (or, while it is not there, the nearest folder above it
// that is) from taking a file of a page, written and synced: a read-only
// disk, a full one, or a folder this user may not write. Empty when it
// takes it.
std::string WhyNotWritable(std::filesystem::path dir) {
  std::error_code ec;
  while (!std::filesystem::is_directory(dir, ec) && dir.has_parent_path() && dir != dir.parent_path()) {
    dir = dir.parent_path();
  }
  std::string name = (dir / ".write-check-XXXXXX").string();
  int err = 0;
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    err = errno;
  } else {
    const std::string page(4096, '\0');
    errno = 0;
    if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size()) || ::fsync(fd) != 0) {
      err = errno != 0 ? errno : ENOSPC;
    }
    ::close(fd);
    ::unlink(name.c_str());
  }
  switch (err) {
    case 0:
      return {};
    case EROFS:
      return fmt::format("{} is on a read-only disk", dir.string());
    case ENOSPC:
    case EDQUOT:
      return fmt::format("the disk of {} is full", dir.string());
    default:
      return fmt::format("{} cannot be written ({})", dir.string(), std::strerror(err));
  }
}

}  // namespace

base::Status CannotStart(const Startup& s, base::Status failed) {
  if (failed || base::Is(failed.error(), shell::kSecondInstanceCode) || base::As<base::ExitStatus>(failed.error())) {
    return failed;
  }
  std::string reason = failed.error().message();
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  if (!s.config.data_dir.empty()) {
    if (std::string why = WhyNotWritable(s.config.data_dir); !why.empty()) {
      reason += fmt::format("; {}: that is no damage, and no store was set aside", why);
    }
  }
  std::fprintf(stderr, "brindell: cannot start: %s\n", reason.c_str());
  std::fflush(stderr);
  // Beside the log, once there is one: before it, stderr is all there is.
  if (s.config.log) s.config.log->Error("cannot start", {{"reason", reason}});
  return base::Err(base::Error(failed.error().message()).WithDetail(std::make_shared<base::ExitStatus>(1)));
}

void Shutdown::Run(const std::string& reason) {
  std::call_once(once, [&] {
    logger::Infof("Application exiting: {}", reason);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kShutdownDeadline);
    if (inference) {
      if (auto st = inference->ChatRestore().SnapshotMainChatModelBeforeShutdown(ctx); !st) {
        logger::Warnf("Failed to snapshot main chat model before shutdown: {}", st.error().message());
      }
    }
    if (api_server) {
      if (auto st = api_server->Stop(ctx); !st) logger::Warnf("Failed to shutdown API server: {}", st.error().message());
    }
    // The shell has closed the work runners already unless it never ran.
    if (work) (void)work->ServiceShutdown(ctx);
    if (inference) {
      // A quit during start-up stops the runtimes only once they are built.
      if (runtimes_started.valid()) runtimes_started.wait();
      if (auto st = inference->StopAllRunningModels(ctx); !st) {
        logger::Warnf("Failed to stop running models: {}", st.error().message());
      }
      if (auto st = inference->Stop(ctx); !st) logger::Warnf("停止运行时失败: {}", st.error().message());
    }
    if (pipe) pipe->Stop();
    if (skill_server) skill_server->Stop();
    if (skill_control) skill_control->Close();
    if (visual_monitor) {
      if (auto st = visual_monitor->Close(); !st) {
        logger::Warnf("Failed to close visual monitor service: {}", st.error().message());
      }
    }
    // The model watcher goes first, so nothing sets up a router on its way out.
    if (token_router_wiring) token_router_wiring->Stop();
    if (token_router) {
      if (auto st = token_router->Stop(ctx); !st) logger::Warnf("Failed to stop token-router: {}", st.error().message());
    }
    if (auto st = agui_stores ? agui_stores->Close() : base::Ok(); !st) {
      logger::Errorf("Failed to close AG-UI persistent stores: {}", st.error().message());
    }
    if (telemetry) {
      // Posts in flight get a short grace; whatever is left then is cut off.
      auto [grace, end_grace] = base::WithTimeout(base::Context(), kTelemetryShutdownGrace);
      (void)telemetry->ServiceShutdown(grace);
      telemetry->Stop();
    }
    (void)platform::ClearAllMappingJunctions();
  });
}

base::Status RunUntilQuit(Startup& s, SignalWatcher& signals) {
  PanelPhase& p = s.panel;
  shell::Application* app_ptr = p.app.get();
  signals.OnQuit([app_ptr] { app_ptr->Quit(); });
  // Until every front-end service has started, a failure of the run is the start's.
  auto started = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t told =
      p.app->Events().On(shell::kApplicationStartedEvent, [started](const nlohmann::json&) { *started = true; });
  base::Status ran = p.app->Run();
  p.app->Events().Off(told);
  p.window_state->SaveNow();
  signals.OnQuit(nullptr);
  // The window and tray hold on to the application's event hub: they go first.
  auto release_ui = [&] {
    s.services.panel_emit->Set(nullptr);
    if (p.release_icons) p.release_icons();
    p.window_state.reset();
    p.tray.reset();
    s.config.window.reset();
  };
  if (!ran) {
    release_ui();
    if (!started->load()) return CannotStart(s, std::move(ran));
    s.config.log->Error("desktop event loop failed", {{"error", ran.error().message()}});
    return base::Err(base::Error(ran.error().message()).WithDetail(std::make_shared<base::ExitStatus>(1)));
  }
  s.services.shutdown.Run("App Quit");
  release_ui();
  return base::Ok();
}

}  // namespace brindell::desktop
