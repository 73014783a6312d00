#include "desktop/app.h"

#include "desktop/start.h"
#include "desktop/wiring/signal_watcher.h"
#include "platform/process/child_umask.h"

#include <sys/stat.h>

namespace brindell::desktop {

base::Status RunDesktopApp(const DesktopRunOptions& options) {
  // Everything the program creates is the user's alone; the programs it
  // starts get the user's own mask back.
  platform::SetChildUmask(::umask(077));
  SignalWatcher signals;
  // What start-up builds lives to the end of this call and goes in the
  // reverse order; a failed phase first unwinds s.closers.
  Startup s(options, signals.ctx());
  if (auto st = StartConfig(s); !st) return CannotStart(s, std::move(st));
  StartInference(s);
  if (auto st = StartAPIs(s); !st) return CannotStart(s, std::move(st));
  if (auto st = StartServices(s); !st) return CannotStart(s, std::move(st));
  if (auto st = StartPanel(s); !st) return CannotStart(s, std::move(st));
  // The ordered shutdown stops what start-up built from here.
  s.closers.Release();
  return RunUntilQuit(s, signals);
}

}  // namespace brindell::desktop
