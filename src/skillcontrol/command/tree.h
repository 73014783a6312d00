// What the files of the `skill` tree share: making an area and a leaf with
// the tree's parsing rules, the usage failure of a leaf, and the builders of
// each area. Used only inside this folder.
#pragma once

#include "base/error/error.h"
#include "skillcontrol/command/output.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::skillcontrol::tree {

using IO = std::shared_ptr<const CommandIO>;

inline constexpr std::string_view kInvalidRequest = "invalid_request";

// An area under parent: no action of its own (without a command it shows its
// help), options it does not know go to the level above.
CLI::App* Area(CLI::App& parent, const std::string& name, const std::string& description);

// A leaf under area whose run action is run: it ignores positional
// arguments, and options it does not know go to the level above.
CLI::App* Leaf(CLI::App& area, const std::string& name, std::function<base::Status()> run);

// The usage failure of a leaf: exit status 2, nothing sent.
inline base::Status Usage(const IO& io, std::string_view message, std::string_view code = kInvalidRequest) {
  return printCLIError(*io, 2, code, message);
}

// A text flag, with its default shown in the help when it has one.
CLI::Option* Text(CLI::App& leaf, const std::string& name, std::string& var, const std::string& help,
                  std::string initial = "");

void AddModelsArea(CLI::App& skill, const IO& io);
void AddImageArea(CLI::App& skill, const IO& io);
void AddSpeechArea(CLI::App& skill, const IO& io);
void AddAudioArea(CLI::App& skill, const IO& io);
void AddScreenshotArea(CLI::App& skill, const IO& io);
void AddMonitorArea(CLI::App& skill, const IO& io);
void AddEnvArea(CLI::App& skill, const IO& io);

// "status" of image, speech and audio: kind is sent (or polled) with the id.
void newOperationStatusCommand(CLI::App& area, const IO& io, const std::string& name, std::string kind);

}  // namespace brindell::skillcontrol::tree
