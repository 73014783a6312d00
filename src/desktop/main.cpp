// Process entry: hands the arguments to the command root, whose root command
// runs the desktop application.
#include "desktop/app.h"
#include "mainapp/execute.h"

#include <cstdio>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto desktop = [&args](const brindell::mainapp::DesktopOptions& o) -> brindell::base::Status {
    brindell::desktop::DesktopRunOptions run;
    run.args = args;
    run.ota_update = o.ota_update;
    run.headless = o.headless;
    // The API address, and headless the panel's; the API line comes again
    // after a restart on another port.
    run.on_address = [](const std::string& what, const std::string& url) {
      std::printf("brindell: %s %s\n", what.c_str(), url.c_str());
      std::fflush(stdout);
    };
    return brindell::desktop::RunDesktopApp(run);
  };
  return brindell::mainapp::Execute(args, desktop);
}
