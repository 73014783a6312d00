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
#include "shell/window/window_state.h"
#include "skillcontrol/server.h"
#include "skillcontrol/service/service.h"

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownDeadline = 45s;
constexpr auto kTelemetryShutdownGrace = 2s;

}  // namespace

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
  base::Status ran = p.app->Run();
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
    s.config.log->Error("desktop event loop failed", {{"error", ran.error().message()}});
    return base::Err(base::Error(ran.error().message()).WithDetail(std::make_shared<base::ExitStatus>(1)));
  }
  s.services.shutdown.Run("App Quit");
  release_ui();
  return base::Ok();
}

}  // namespace brindell::desktop
