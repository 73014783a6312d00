/*
 * Drives SingleInstance::Acquire through a hand-over, a release, a refusal by the data folder's
 * lock and malformed requests. The hand-over test starts this same binary again as a real second
 * process, in which SingleInstanceSecondLaunch.Child plays the later launch and reports through
 * its exit code and one printed line. The other tests stay in one process and tell login sessions
 * apart by changing XDG_RUNTIME_DIR. Every ID is built from the process id, so test runs going on
 * side by side do not meet on one lock.
 */
#include "shell/single_instance.h"

#include "platform/process/process.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brindell::shell {
namespace {

// Both the switch that turns Child on and the carrier of the ID it must use; unset in an ordinary
// run, where Child skips itself.
constexpr const char* kChildEnv = "BRINDELL_SHELL_SECOND_LAUNCH";

// Run by the test below as a second process: a launch that finds the first,
// given a data folder of its own, and prints the one it was told is in use.
TEST(SingleInstanceSecondLaunch, Child) {
  const char* id = std::getenv(kChildEnv);
  if (id == nullptr) GTEST_SKIP() << "only run as the second launch of SingleInstance tests";
  SingleInstanceOptions o;
  o.UniqueID = id;
  o.AdditionalData = {{"launchtime", "now"}};
  o.ExitCode = 0;
  // Differs from the first instance's folder in both cases of the parent test, so the printed line
  // shows whose folder was reported.
  o.DataDir = "/nonexistent/second-launch-data";
  o.OnHandedOver = [](const std::filesystem::path& running) {
    std::printf("handed over to [%s]\n", running.c_str());
    // std::_Exit below does not flush stdio, and a piped stdout is buffered, so the line would be
    // lost without this.
    std::fflush(stdout);
  };
  auto got = SingleInstance::Acquire(o, {"brindell", "--flag"});
  if (got) std::_Exit(3);  // it took the lock: the first instance was not seen
  const auto* status = base::As<base::ExitStatus>(got.error());
  // Exit codes 3 and 4 tell the two failures apart in the parent's output: the lock was free, or
  // the error had the wrong code or carried no exit status.
  if (!base::Is(got.error(), kSecondInstanceCode) || status == nullptr) std::_Exit(4);
  // Passes on the status carried by the error, here the 0 set as ExitCode, which the parent
  // checks.
  std::_Exit(status->status);
}

// The child receives the finished ID through the environment: calling this itself would give
// another process id and so another lock.
std::string TestID() { return "com.kelpmoor.brindell.test-" + std::to_string(::getpid()); }

// A second launch hands its arguments to the first and hears which data
// folder the first holds, whatever folder it was given itself.
TEST(SingleInstance, ASecondLaunchSignalsTheFirstAndExitsZero) {
  ::brindell::testkit::TempDir data;
  struct Case {
    const char* name;
    std::filesystem::path first_data;
    std::string printed;
  } cases[] = {
      {"data", data.path(), "handed over to [" + data.path().string() + "]"},
      {"none", "", "handed over to []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards launches and printed, which callbacks fill from other threads. Both mu and launches
    // are declared before first, so they are still there while its destructor stops the listener
    // that uses them.
    std::mutex mu;
    std::vector<SecondInstanceData> launches;
    SingleInstanceOptions o;
    o.UniqueID = TestID() + "-" + c.name;
    o.DataDir = c.first_data;
    o.OnSecondInstanceLaunch = [&](const SecondInstanceData& d) {
      std::lock_guard lock(mu);
      launches.push_back(d);
    };
    auto first = SingleInstance::Acquire(o, {"brindell"});
    ASSERT_TRUE(first) << first.error().message();

    platform::StartOptions so;
    so.executable = "/proc/self/exe";
    so.args = {"--gtest_filter=SingleInstanceSecondLaunch.Child"};
    std::vector<std::string> env;
    // The child must see the same runtime folder to find the lock, so the parent's whole
    // environment goes along with the ID.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildEnv) + "=" + o.UniqueID);
    so.env = env;
    // Reappears below as the WorkingDir the first instance is told.
    so.dir = "/tmp";
    std::vector<std::string> printed;
    so.std_out = platform::Stdio::Lines([&](std::string_view line) {
      std::lock_guard lock(mu);
      // gtest writes its own progress lines to the same stdout; those are dropped here.
      if (line.rfind("handed over", 0) == 0) printed.emplace_back(line);
    });
    auto child = platform::StartProcess(so);
    ASSERT_TRUE(child) << child.error().message();
    // Bounds the wait at 30 seconds, so a child that hangs cannot hold up the test run for good.
    auto [ctx, cancel] = base::WithDeadline(base::Context(), base::Context::Clock::now() + std::chrono::seconds(30));
    auto status = (*child)->Wait(ctx);
    cancel();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->String();

    // The child's exit says nothing about when this process has run its own callbacks, so both
    // results are polled for. The lock is taken anew for each look, which lets the callbacks in
    // between.
    ASSERT_TRUE(brindell::testkit::Eventually([&] {
      std::lock_guard lock(mu);
      return !launches.empty() && !printed.empty();
    }));
    std::lock_guard lock(mu);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].Args, (std::vector<std::string>{"brindell", "--flag"}));
    EXPECT_EQ(launches[0].WorkingDir, "/tmp");
    EXPECT_EQ(launches[0].AdditionalData, (nlohmann::json{{"launchtime", "now"}}));
    EXPECT_EQ(printed, (std::vector<std::string>{c.printed}));
  }
}

// Destroying the first instance must remove its socket and free the lock, so that the same ID can
// be taken again in the same process.
TEST(SingleInstance, TheLockIsFreeAgainOnceTheFirstEnds) {
  SingleInstanceOptions o;
  o.UniqueID = TestID() + "-again";
  auto first = SingleInstance::Acquire(o, {});
  ASSERT_TRUE(first);
  auto path = (*first)->socket_path();
  // Mode 0600: other users of the machine get no access to the socket.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Resets the unique_ptr inside the result, which runs the destructor; the result itself still
  // counts as a success.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto second = SingleInstance::Acquire(o, {});
  EXPECT_TRUE(second) << second.error().message();
}

TEST(SingleInstance, ALaunchFromAnotherSessionOnTheSameDataFolderStopsBeforeAnything) {
  ::brindell::testkit::TempDir data;
  SingleInstanceOptions o;
  o.UniqueID = TestID() + "-data";
  o.DataDir = data.path();
  // Lives outside the block below, so it still holds the data folder's lock once XDG_RUNTIME_DIR
  // points elsewhere.
  std::unique_ptr<SingleInstance> first;
  {
    ::brindell::testkit::TempDir run;
    ::brindell::testkit::ScopedEnv session("XDG_RUNTIME_DIR", run.path().string());
    auto got = SingleInstance::Acquire(o, {});
    ASSERT_TRUE(got) << got.error().message();
    first = std::move(*got);
  }
  // Another login session: its own runtime folder, nobody listening there.
  ::brindell::testkit::TempDir other_run;
  ::brindell::testkit::ScopedEnv other("XDG_RUNTIME_DIR", other_run.path().string());
  // The named lock in the new runtime folder is free, so what refuses this launch is the lock file
  // in the data folder.
  auto second = SingleInstance::Acquire(o, {});
  ASSERT_FALSE(second);
  // Nothing was handed over, so the error must not look like an ordinary second launch.
  EXPECT_FALSE(base::Is(second.error(), kSecondInstanceCode));
  EXPECT_EQ(second.error().message(), "another instance is running on the data folder " + data.path().string() +
                                          " (in another login session); close it first");
  EXPECT_FALSE(std::filesystem::exists(other_run.path() / (o.UniqueID + ".sock"))) << "the refused launch listened";

  // Another data folder in the same session is another program's business.
  ::brindell::testkit::TempDir elsewhere;
  // Keeps the ID and runtime folder of the refused launch, so success also shows that the refusal
  // left the named lock free.
  SingleInstanceOptions mine = o;
  mine.DataDir = elsewhere.path();
  auto separate = SingleInstance::Acquire(mine, {});
  EXPECT_TRUE(separate) << separate.error().message();
  // Gives the named lock back, as the last Acquire below needs it under the same ID.
  separate->reset();

  first.reset();
  auto again = SingleInstance::Acquire(o, {});
  EXPECT_TRUE(again) << again.error().message();
}

TEST(SingleInstance, ASilentOrGarbledLaunchDoesNotStopTheListener) {
  std::atomic<int> launches{0};
  SingleInstanceOptions o;
  o.UniqueID = TestID() + "-garbled";
  o.OnSecondInstanceLaunch = [&](const SecondInstanceData&) { ++launches; };
  auto first = SingleInstance::Acquire(o, {});
  ASSERT_TRUE(first);
  // Connects as a launch would, sends the bytes if there are any, and hangs up when fd goes out of
  // scope, without reading an answer.
  auto send = [&](std::string_view bytes) {
    // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one whole message.
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, (*first)->socket_path().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (!bytes.empty()) {
      ASSERT_GT(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    }
  };
  send("");
  send("not json");
  send(R"({"args":"not a list"})");
  // Of the three, the last alone counts as a launch: it is a JSON object, even though its args are
  // no list. The empty and the unparsable message do not reach the callback.
  EXPECT_TRUE(brindell::testkit::Eventually([&] { return launches == 1; }));
  send(R"({"args":["x"],"workingDir":"/","additionalData":{}})");
  EXPECT_TRUE(brindell::testkit::Eventually([&] { return launches == 2; }));
}

}  // namespace
}  // namespace brindell::shell
