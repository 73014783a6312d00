// The desktop run of the executable: what `brindell` does without a
// subcommand. One pass resolves the data folder, loads the configuration,
// takes the single-instance lock (a second launch hands over and ends there,
// touching nothing), starts logging, builds the long-lived objects in a
// fixed order, mounts every HTTP route on one engine, registers the
// front-end services, opens the window (or, headless, serves the panel on
// loopback) and runs the event loop. When the loop returns the ordered shutdown runs once under its 45 s
// deadline. The HTTP server itself is started later by the boot task.
#pragma once

#include "base/error/error.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::base {
class EmbeddedTree;
}

namespace brindell::desktop {

struct DesktopRunOptions {
  bool ota_update = false;  // the first start after an update
  // No window: the headless shell backend; also when no display can be opened.
  bool headless = false;
  // The user's home folder; empty: the account's own.
  std::string home;
  // This launch's command line, handed to the running instance on a second
  // launch; empty: the executable's path alone.
  std::vector<std::string> args;
  // Told each address once it is served: what is "api" or "panel", and its URL.
  std::function<void(const std::string& what, const std::string& url)> on_address;
  // Which addresses the assistant's web research may read pages from;
  // public ones only when unset. The executable never sets it: a test that
  // runs the program in its own process admits its loopback pages here.
  std::function<bool(std::string_view ip)> research_page_addresses;
  // Manifests read before the compiled-in ones, by the inference and the
  // application manager alike: a file here hides the compiled-in file of its
  // path (tests bring catalogue entries of their own). Must outlive the run;
  // null: the compiled-in manifests alone.
  const base::EmbeddedTree* manifest_overlay = nullptr;
};

// Returns on a normal quit, or with the error of a fatal start-up step
// (the caller exits with 1). A second launch returns an error carrying exit
// status 0 after handing its arguments to the running instance.
base::Status RunDesktopApp(const DesktopRunOptions& options);

}  // namespace brindell::desktop
