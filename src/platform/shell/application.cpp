#include "platform/shell/application.h"

namespace brindell::platform::shell {

base::Result<std::unique_ptr<Application>> Application::New(ApplicationOptions options) {
  if (!options.Backend) return base::Err("application needs a backend");
  std::unique_ptr<Application> app(new Application());
  app->options_ = std::move(options);
  for (const auto& s : app->options_.Services) {
    if (auto st = app->registry_.Register(s); !st) return tl::unexpected(st.error());
  }
  if (app->options_.SingleInstance) {
    auto guard = SingleInstance::Acquire(*app->options_.SingleInstance, app->options_.Args);
    if (!guard) return tl::unexpected(guard.error());
    app->single_instance_ = std::move(*guard);
  }
  auto backend = app->options_.Backend(*app);
  if (!backend) return tl::unexpected(backend.error());
  app->backend_ = std::move(*backend);
  return app;
}

Application::~Application() {
  // The backend goes first: its pages and threads may still reach the services.
  backend_.reset();
  single_instance_.reset();
}

base::Result<std::shared_ptr<Window>> Application::NewWindow(const WindowOptions& options) {
  return backend_->OpenWindow(options);
}

base::Result<std::shared_ptr<Tray>> Application::NewTray(const TrayOptions& options) {
  return backend_->OpenTray(options);
}

base::Status Application::Run() {
  std::tie(run_ctx_, cancel_run_) = base::WithCancel(base::Context());
  std::size_t started = 0;
  base::Status result = base::Ok();
  for (const auto& s : registry_.Services()) {
    if (auto st = s->OnStartup(run_ctx_); !st) {
      result = base::WrapErr(st.error(), "start front-end service {}: {}", s->Name());
      break;
    }
    ++started;
  }
  if (result) result = backend_->Run();
  cancel_run_();
  const auto& services = registry_.Services();
  for (std::size_t i = started; i > 0; --i) services[i - 1]->OnShutdown();
  return result;
}

void Application::Quit() { backend_->Quit(); }

}  // namespace brindell::platform::shell
