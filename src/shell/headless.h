// The headless backend: no display, or none wanted. It serves the panel and
// the service bridge on a loopback port for a browser, and stands in for
// the window and tray with objects that only keep their state.
#pragma once

#include "shell/application.h"

#include <string>

namespace brindell::shell {

struct HeadlessOptions {
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0 picks a free one
  // The per-start key the bridge asks for; empty: the backend draws one.
  std::string Key;
  // Called once the panel is served, with the address a person opens: the
  // key in its fragment ("http://127.0.0.1:8123/#key=<key>").
  std::function<void(const std::string& url)> OnListening;
};

// A factory for ApplicationOptions::Backend. The server starts with Run and
// stops when Run returns.
BackendFactory HeadlessBackend(HeadlessOptions options = {});

}  // namespace brindell::shell
