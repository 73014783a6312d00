/*
 * Keeps a window's event handlers and closing hook for whichever backend derives from Window. Fire
 * and ShouldClose copy what they need under handlers_mu_ and call it after unlocking, so a handler
 * may itself call On, Fire or SetClosingHook without deadlock.
 */
#include "shell/window/window.h"

namespace brindell::shell {

void Window::On(WindowEvent ev, std::function<void()> fn) {
  std::lock_guard lock(handlers_mu_);
  handlers_[ev].push_back(std::move(fn));
}

void Window::Fire(WindowEvent ev) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(handlers_mu_);
    auto it = handlers_.find(ev);
    if (it != handlers_.end()) fns = it->second;
  }
  // Handlers run in the order they were added; one added during this loop waits for the next
  // event.
  for (auto& fn : fns) fn();
}

void Window::SetClosingHook(std::function<bool()> hook) {
  std::lock_guard lock(handlers_mu_);
  closing_hook_ = std::move(hook);
}

bool Window::ShouldClose() {
  std::function<bool()> hook;
  {
    std::lock_guard lock(handlers_mu_);
    hook = closing_hook_;
  }
  // Without a hook the close goes ahead; a hook returning true turns it down.
  return !hook || !hook();
}

}  // namespace brindell::shell
