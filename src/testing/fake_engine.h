// The scripted fake engine (tools/fake-engine) installed as a runtime
// package in a runtimes folder, the way the runtime kinds' tests stand in for
// a real server; and which processes run a given program.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brindell::testkit {

// One installed runtime package whose program is the fake engine.
struct FakeEngineInstall {
  std::filesystem::path root;     // the runtimes folder
  std::filesystem::path install;  // the version folder
  std::filesystem::path exe;
  std::filesystem::path record;   // where the fake writes one JSON line per event

  // Writes the script the fake reads at its next start, with the record file
  // set; throws when it cannot.
  void Script(nlohmann::json script) const;
  // The JSON lines the fake recorded so far, those of event (and of path,
  // when given) only unless event is empty.
  std::vector<nlohmann::json> Records(const std::string& event = "", const std::string& path = "") const;
};

// Copies the fake engine to root/<kind>/<os>/<arch>/<vendor>/<version>/<relative_exe>
// for this host; its records go to root/<kind>.requests.jsonl.
FakeEngineInstall InstallFakeEngine(const std::filesystem::path& root, const std::string& kind,
                                    const std::string& relative_exe, const std::string& version = "1.0.0",
                                    const std::string& vendor = "cpu");

// The live (not zombie) processes whose program is exe.
std::vector<pid_t> ProcessesRunning(const std::filesystem::path& exe);

}  // namespace brindell::testkit
