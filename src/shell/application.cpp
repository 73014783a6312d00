/*
 * Carries the application through its life: New assembles it, Run starts the services and blocks
 * in the backend's event loop, and Quit ends that loop. Services that started are told of the
 * shutdown in reverse order once the loop returns. A signal reaches Quit through a pipe, because a
 * signal handler may do very little itself: it writes one byte, and a watcher thread reads it and
 * makes the call.
 */
#include "shell/application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

namespace brindell::shell {

namespace {

// Write end of the live watcher's pipe, or -1 when the handler has nothing to write to.
std::atomic<int> g_signal_pipe{-1};

void OnQuitSignal(int) {
  int fd = g_signal_pipe.load();
  char c = 1;
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
}

// Turns SIGINT and SIGTERM into a Quit while it lives; the previous
// handlers come back afterwards.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(Application& app) {
    // Non-blocking, so the handler cannot hang on a full pipe and the watcher's draining read ends
    // when the pipe is empty. On failure no handler is installed, and the destructor finds no
    // thread to join.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_signal_pipe = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = &OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    watcher_ = std::jthread([this, &app](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fds_[0], POLLIN, 0};
        // The 100 ms limit lets the thread notice a stop request without any signal, so the
        // destructor's join is short.
        if (::poll(&p, 1, 100) > 0) {
          char buf[16];
          while (::read(fds_[0], buf, sizeof(buf)) > 0) {
          }
          app.Quit();
        }
      }
    });
  }
  ~QuitOnSignals() {
    if (!watcher_.joinable()) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_pipe = -1;
    watcher_.request_stop();
    watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {}, old_term_ {};
  std::jthread watcher_;
};

}  // namespace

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
  // The factory receives an application whose options and registry are filled, but GetBackend must
  // not be used until it has returned.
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
  std::tie(run_ctx_, cancel_run_) = base::WithCancel(WithApplicationEvents(base::Context(), &events_));
  std::size_t started = 0;
  base::Status result = base::Ok();
  for (const auto& s : registry_.Services()) {
    if (auto st = s->OnStartup(run_ctx_); !st) {
      result = base::WrapErr(st.error(), "start front-end service {}: {}", s->Name());
      break;
    }
    ++started;
  }
  if (result) {
    events_.Emit(kApplicationStartedEvent, nullptr);
    std::optional<QuitOnSignals> signals;
    if (!options_.DisableDefaultSignalHandler) signals.emplace(*this);
    result = backend_->Run();
  }
  // Also reached after a failed start. If the third service fails, started is 2 and the loop tells
  // index 1, then 0, but not the failed one.
  cancel_run_();
  const auto& services = registry_.Services();
  for (std::size_t i = started; i > 0; --i) services[i - 1]->OnShutdown();
  return result;
}

void Application::Quit() { backend_->Quit(); }

std::vector<windowStateScreen> screensForWindowState(Application* app) {
  if (app == nullptr) return {};
  return app->Screens();
}

}  // namespace brindell::shell
