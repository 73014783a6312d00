// Process entry: hands the arguments to the command root.
#include "mainapp/execute.h"

#include <cstdlib>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto desktop = [](const brindell::mainapp::DesktopOptions&) -> brindell::base::Status {
    return brindell::base::Err("the desktop application is not built yet");
  };
  return brindell::mainapp::Execute(args, desktop);
}
