// The scripted fake engine (tools/fake-engine) installed as a runtime
// package in a runtimes folder, the way the runtime kinds' tests stand in for
// a real server; and which processes run a given program.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brindell::platform {
class Process;
}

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

// The fake engine standing in for an outside web service (a collector, a
// group robot): copied to dir/name, on a free loopback port chosen at
// construction so that a script may name its own address, running from
// Start until the object goes.
class FakeWebService {
 public:
  FakeWebService(const std::filesystem::path& dir, const std::string& name);
  ~FakeWebService();
  FakeWebService(const FakeWebService&) = delete;
  FakeWebService& operator=(const FakeWebService&) = delete;

  // Writes the script (its requests recorded beside the program) and starts
  // the program; true once it answers.
  bool Start(nlohmann::json script);
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // The recorded requests of method (and of path, when given), in arrival order.
  std::vector<nlohmann::json> Requests(const std::string& method, const std::string& path = "") const;

 private:
  FakeEngineInstall files_;
  int port_ = 0;
  std::shared_ptr<platform::Process> proc_;
};

// The live (not zombie) processes whose program is exe.
std::vector<pid_t> ProcessesRunning(const std::filesystem::path& exe);

}  // namespace brindell::testkit
