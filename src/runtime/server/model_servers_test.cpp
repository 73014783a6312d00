#include "runtime/server/model_servers.h"

#include <gtest/gtest.h>

#include "platform/process/process_util.h"
#include "runtime/server/server_child.h"
#include "testing/common/wait.h"

#include <filesystem>
#include <mutex>

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using Servers = ModelServers<std::string>;

// The table takes a plain function pointer, which can't capture, so the pids go through this
// static list. It is shared by all tests here: one that compares it has to clear it first.
std::vector<int>& EndedPids() {
  static std::vector<int> pids;
  return pids;
}

void RecordAndEnd(const std::shared_ptr<platform::Process>& proc) {
  EndedPids().push_back(proc->pid());
  // The kill comes before CloseJob, which reaps the child; after that the pid may belong to
  // another process.
  platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
  proc->CloseJob();
}

std::shared_ptr<platform::Process> Sleeper() {
  ServerChildSpec spec;
  spec.executable = "/bin/sh";
  // exec replaces the shell with sleep, so the pid is the sleeper's own. The 30 seconds bound its
  // life if a test stops early.
  spec.args = {"-c", "exec sleep 30"};
  spec.dir = "/";
  spec.env = {"PATH=/usr/bin:/bin"};
  auto child = ServerChild::Start(std::move(spec));
  EXPECT_TRUE(child) << child.error().message();
  // A failed start gives null, which the ASSERT_TRUE in each test catches before the pointer is
  // used.
  return child ? (*child)->Release() : nullptr;
}

// LastHealthCheck stays unset, so a test can tell whether a health pass has written to the record.
ModelRuntimeInfo Running(const std::string& name, int port) {
  ModelRuntimeInfo rec;
  rec.Name = name;
  rec.RunStatus = std::string(kRunStatusRunning);
  rec.Port = port;
  return rec;
}

TEST(ModelServers, HealthFoldsFailuresAndSparesAChildReplacedDuringThePass) {
  auto a = Sleeper(), b = Sleeper(), c = Sleeper(), b2 = Sleeper();
  ASSERT_TRUE(a && b && c && b2);
  Servers servers(&RecordAndEnd);
  servers.Write([&](auto& map) {
    map["a"] = {a, Running("a", 1), ""};
    map["b"] = {b, Running("b", 2), ""};
    map["c"] = {c, Running("c", 3), ""};
    map["shared"] = {nullptr, Running("shared", 1), ""};  // on a's server
  });
  ServersHealth health = servers.CheckHealth("kind", [&](const std::string& name, const auto& slot)
                                                         -> std::optional<base::Status> {
    // A model on another's server has no child and is not probed: its record stays as it was.
    if (!slot.process) return std::nullopt;
    // CheckHealth probes a snapshot without holding the lock; otherwise this Write from inside the
    // probe would deadlock.
    if (name == "b") {
      // A restart while b is probed: its new child keeps its own record.
      servers.Write([&](auto& map) { map["b"] = {b2, Running("b", 2), ""}; });
      // The failure still counts in the pass's error, but UpdateIfSame finds b2 where the snapshot
      // had b and leaves the new record alone.
      return base::Err("b down");
    }
    if (name == "c") return base::Err("c down");
    return base::Ok();
  });

  EXPECT_TRUE(health.probed);
  ASSERT_FALSE(health.status);
  const auto* err = base::As<RuntimeHealthError>(health.status.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Runtime, "kind");
  // Failures are listed in table order, which is by name, and the texts below follow the same
  // order.
  EXPECT_EQ(err->Models, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(err->Err.message(), "b down\nc down");

  EXPECT_EQ(servers.Record("a")->RunStatus, kRunStatusRunning);
  EXPECT_EQ(servers.Record("a")->LastHealthCheck, health.now);
  EXPECT_EQ(servers.Record("b")->RunStatus, kRunStatusRunning);
  EXPECT_TRUE(servers.Record("b")->LastHealthCheck.IsZero());
  EXPECT_EQ(servers.Record("c")->RunStatus, kRunStatusError);
  EXPECT_EQ(servers.Record("c")->HealthError, "c down");
  EXPECT_TRUE(servers.Record("shared")->LastHealthCheck.IsZero());

  // With every model skipped nothing is probed, and the status is Ok without meaning that the
  // servers are healthy.
  ServersHealth none = servers.CheckHealth("kind", [](const std::string&, const auto&) { return std::nullopt; });
  EXPECT_FALSE(none.probed);
  EXPECT_TRUE(none.status);
}

TEST(ModelServers, EndsEveryChildItStillHoldsAndOnlyThose) {
  auto kept = Sleeper(), left = Sleeper(), shared_owner = Sleeper();
  ASSERT_TRUE(kept && left && shared_owner);
  // Tables of earlier tests have added their pids to the shared list when they were destroyed.
  EndedPids().clear();
  {
    // The inner scope makes the destructor run before the pids are compared.
    Servers servers(&RecordAndEnd);
    servers.Write([&](auto& map) {
      map["kept"] = {kept, Running("kept", 1), ""};
      map["left"] = {left, Running("left", 2), ""};
      map["owner"] = {shared_owner, Running("owner", 3), ""};
      map["guest"] = {nullptr, Running("guest", 3), ""};
    });
    // Pids follow the order of names; "guest" comes first but has no child and adds none.
    EXPECT_EQ(servers.Pids(), (std::vector<int>{kept->pid(), left->pid(), shared_owner->pid()}));
    // A stop that hands the child over takes it out of the table's care.
    servers.Write([&](auto& map) { map.erase("kept"); });
    std::vector<std::string> stopped;
    // The callback only notes names and removes nothing, so "left" and "owner" are still held when
    // the scope ends.
    servers.StopAll([&](const std::string& name) { stopped.push_back(name); });
    EXPECT_EQ(stopped, (std::vector<std::string>{"guest", "left", "owner"}));
  }
  EXPECT_EQ(EndedPids(), (std::vector<int>{left->pid(), shared_owner->pid()}));
  EXPECT_TRUE(platform::ProcessRunning(kept->pid()));
  // The table no longer owns this child, so the test has to end it.
  RecordAndEnd(kept);
}

TEST(ModelServers, AWatchedChildThatDiesLeavesTheTableAtOnceAndIsCollected) {
  auto dies = Sleeper(), stopped = Sleeper(), ended_with_table = Sleeper();
  ASSERT_TRUE(dies && stopped && ended_with_table);
  // Both must outlive the table, because the exit handler uses them on a watcher's thread.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> heard;  // model, exit status
  {
    Servers servers(&RecordAndEnd);
    // Set before the first child is recorded. The handler can call Has because it runs outside the
    // table's lock.
    servers.WatchExits([&](const std::string& name, const Servers::Slot& gone, const platform::ExitStatus& status) {
      std::lock_guard lock(mu);
      heard.emplace_back(name, status.String());
      // The table no longer holds the model when its kind hears of the end.
      EXPECT_FALSE(servers.Has(name));
      // Port 1 belongs to "dies", so a report for either of the other two would fail here.
      EXPECT_EQ(gone.info.Port, 1);
    });
    servers.Write([&](auto& map) {
      map["dies"] = {dies, Running("dies", 1), "e"};
      map["stopped"] = {stopped, Running("stopped", 2), ""};
      map["kept"] = {ended_with_table, Running("kept", 3), ""};
    });
    // A child the kind took out of the table is the kind's own business.
    servers.Write([&](auto& map) { map.erase("stopped"); });
    // The erase has already cancelled this child's watcher, and no slot holds it any more, so its
    // death is not reported.
    ASSERT_TRUE(stopped->Kill());
    ASSERT_TRUE(dies->Kill());

    // The exit is noticed on the watcher's thread, so the test has to wait for it. The slot is
    // gone before the handler runs, so the checks below need no further wait for the table.
    ASSERT_TRUE(testkit::Eventually([&] {
      std::lock_guard lock(mu);
      return !heard.empty();
    }));
    EXPECT_FALSE(servers.Has("dies"));
    EXPECT_EQ(servers.Names(), (std::vector<std::string>{"kept"}));
    // Collected, not left a zombie until its model is stopped.
    EXPECT_TRUE(testkit::Eventually([&] { return !fs::exists("/proc/" + std::to_string(dies->pid())); }));
  }
  // Ending the table's children at its end is no death to report.
  std::lock_guard lock(mu);
  // "kept" is absent: the destructor empties the table before it ends the children, so even a
  // watcher that saw the exit would find no slot to report.
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"dies", "signal: killed"}}));
  // No watcher collected this one, so its job is closed by hand.
  stopped->CloseJob();
}

TEST(ModelServers, OverlayGivesStartedModelsTheirRecords) {
  Servers servers(&RecordAndEnd);
  servers.Write([&](auto& map) {
    // The slot's last member is left out and defaults to true, so the model counts as started even
    // without a child.
    map["on"] = {nullptr, Running("on", 7), ""};
    // A child whose model's load is still under way: not started yet.
    map["off"] = {nullptr, Running("off", 8), "", false};
  });
  EXPECT_TRUE(servers.Has("on"));
  EXPECT_FALSE(servers.Has("off"));
  EXPECT_FALSE(servers.Record("off"));
  struct Case {
    Servers::Unstarted unstarted;
    std::string catalogue_status;
    std::string want_off;
  };
  // "off" has no started record, so the mode decides: with "error" from the catalogue, kStopped
  // overwrites it, while kStoppedWhereUnset keeps it because it is not empty.
  for (const Case& c : {Case{Servers::Unstarted::kStopped, "", "stopped"},
                        Case{Servers::Unstarted::kStopped, "error", "stopped"},
                        Case{Servers::Unstarted::kStoppedWhereUnset, "", "stopped"},
                        Case{Servers::Unstarted::kStoppedWhereUnset, "error", "error"},
                        Case{Servers::Unstarted::kUntouched, "", ""},
                        Case{Servers::Unstarted::kUntouched, "error", "error"}}) {
    std::vector<ModelInfo> listed(2);
    listed[0].Name = "on";
    listed[1].Name = "off";
    // "on" gets the catalogue status too, so "running" below shows that the table's record
    // replaces it.
    for (auto& m : listed) m.RuntimeInfo.RunStatus = c.catalogue_status;
    servers.Overlay(listed, c.unstarted);
    EXPECT_EQ(listed[0].RuntimeInfo.Port, 7);
    EXPECT_EQ(listed[0].RuntimeInfo.RunStatus, "running");
    EXPECT_EQ(listed[1].RuntimeInfo.RunStatus, c.want_off) << c.catalogue_status;
    // Port 8 of the unrecorded slot must not show up in the list.
    EXPECT_EQ(listed[1].RuntimeInfo.Port, 0);
  }
}

}  // namespace
}  // namespace brindell::runtime
