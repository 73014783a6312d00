#include "mainapp/execute.h"

#include "aicache/command.h"
#include "base/error/command.h"
#include "envfix/command.h"
#include "environment/command.h"
#include "ota/command.h"
#include "skillcontrol/command/command.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace brindell::mainapp {

namespace {

// The root is named after the executable, without folder or extension.
std::string RootName(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return "brindell";
  return std::filesystem::path(args[0]).stem().string();
}

// Speaks of the first argument the parser could not place the way users of
// the command expect: an unknown flag or an unknown command.
std::string ExtrasText(const CLI::App& app, const std::string& root) {
  // What a subcommand could not place counts too (the skill tree hands its
  // unknown flags up to its own root).
  std::vector<std::string> rest = app.remaining(true);
  if (rest.empty()) return "unexpected arguments";
  const std::string& first = rest.front();
  if (first.rfind("--", 0) == 0) return fmt::format("unknown flag: {}", first);
  if (first.size() > 1 && first[0] == '-') return fmt::format("unknown shorthand flag: '{}' in {}", first[1], first);
  return fmt::format("unknown command \"{}\" for \"{}\"", first, root);
}

int Fail(const base::Error& err) {
  if (auto* exit = base::As<base::ExitStatus>(err)) return exit->status;
  std::fputs((err.message() + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int Execute(const std::vector<std::string>& args, const DesktopEntry& desktop) {
  const std::string root_name = RootName(args);
  CLI::App root("Brindell desktop app or built-in CLI helpers", root_name);
  root.set_help_flag("-h,--help", "help for " + root_name);
  root.allow_extras(false);

  DesktopOptions options;
  root.add_flag("--ota-update", options.ota_update,
               "after OTA exe swap: delay window show and prompt that the app was updated")
      ->group("");
  root.add_flag("--headless", options.headless,
                "run without a window: serve the panel on loopback and print the API and panel addresses");

  // Subcommands join here in their fixed order: envfix, ota, aicache, skill.
  CLI::App* envfix_cmd = envfix::RootCmd(root);
  environment::DiagnoseCmd(*envfix_cmd);
  environment::RepairAllCmd(*envfix_cmd);
  ota::NewOtaRootCmd(root);
  aicache::NewAicacheRootCmd(root);
  skillcontrol::NewCommand(root);

  root.callback(base::CommandAction([&]() -> base::Status {
    if (!root.get_subcommands().empty()) return {};
    if (!desktop) return base::Err("no desktop entry");
    return desktop(options);
  }));

  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << root.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ExtrasError&) {
    return Fail(base::Error(ExtrasText(root, root_name)));
  } catch (const CLI::ParseError& e) {
    return Fail(base::Error(e.what()));
  } catch (const base::CommandError& e) {
    return Fail(e.error);
  }
  return 0;
}

}  // namespace brindell::mainapp
