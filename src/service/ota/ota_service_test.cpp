/*
 * Drives the update service through its public calls and the application-started event, with a
 * fake updater, a recording emitter and a recording helper starter, and judges it mostly by the
 * events it tells. The fixture's steps build on each other: Offered starts a service and waits for
 * its offer, and Downloaded adds the download. The check loop has its own thread, so tests wait
 * for events with Eventually, and those that need exact steps of time move a fake clock. Make
 * copies options_ into the service, so a test has to change them before it calls Make, Offered or
 * Downloaded.
 */
#include "service/ota/ota_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/file.h"
#include "config/build_values.h"
#include "service/staup_notice/notice.h"
#include "testing/common/fake_clock.h"
#include "testing/common/temp_dir.h"
#include "testing/common/update_key.h"
#include "testing/common/wait.h"

namespace brindell::service::ota {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Set as the running version in SetUp, so that the expected "current_version" does not depend on
// how the test was built.
constexpr const char* kBuildVersion = "v0.6.0-0-g744c9039";
constexpr const char* kPackageBytes = "the new program";
// Two languages, one of them outside ASCII, have to come through both the event's JSON and the
// restart notice unchanged.
const std::map<std::string, std::vector<std::string>> kNotes = {{"en", {"Faster."}}, {"zh-CN", {"更快。"}}};

// Stands in for the updater: answers checks with the record it holds and
// downloads by writing the package, optionally holding the download until
// the test lets it go.
class FakeUpdater : public OtaUpdater {
 public:
  explicit FakeUpdater(fs::path dir) : dir_(std::move(dir)) {}

  // The digest is that of the bytes DownloadUpdate writes, so an untouched package matches its
  // record. newer is set apart from the version text, because the service leaves that comparison
  // to IsNewer.
  void Offer(const std::string& version, bool newer) {
    std::lock_guard lock(mu_);
    record_ = updates::VersionInfo{version, "brindell.tar.gz", kNotes, base::Sha256Hex(kPackageBytes)};
    newer_ = newer;
  }
  void FailNextDownload() {
    std::lock_guard lock(mu_);
    fail_download_ = true;
  }
  void HoldDownloads() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void ReleaseDownloads() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    // Wakes the held download, which tests hold_ again under the lock; the flag was changed under
    // that lock, so the wake-up cannot be missed.
    cv_.notify_all();
  }
  bool DownloadRunning() {
    std::lock_guard lock(mu_);
    return in_download_;
  }
  fs::path PackagePath() const { return dir_ / "brindell.tar.gz"; }

  base::Result<updates::VersionInfo> CheckForUpdate(const base::Context&) override {
    std::lock_guard lock(mu_);
    // Until a test calls Offer there is no record, and every check fails with this message.
    if (!record_) return base::Err("unexpected status code: 500");
    return *record_;
  }
  base::Result<bool> IsNewer(const std::string& version) override {
    std::lock_guard lock(mu_);
    // This one version plays the record that cannot be compared, whatever newer was set to.
    if (version == "six") return base::Err("failed to parse new version: six");
    return newer_;
  }
  base::Result<std::string> DownloadUpdate(const base::Context&, const updates::VersionInfo& info,
                                           updates::DownloadProgressFunc progress) override {
    std::unique_lock lock(mu_);
    // The service marks its download as running before it calls the updater, so once
    // DownloadRunning is true a second download is sure to be refused. The wait releases mu_, so
    // checks and DownloadRunning still get through.
    in_download_ = true;
    cv_.wait(lock, [&] { return !hold_; });
    in_download_ = false;
    // The flag is taken back as it is read: one download fails and its repeat succeeds.
    if (std::exchange(fail_download_, false)) return base::Err("download failed: connection reset");
    // Progress goes out through the service to the test's emitter, and none of that should run
    // under the fake's lock.
    lock.unlock();
    for (int p : {0, 50, 100}) progress(p);
    EXPECT_EQ(info.SHA256, base::Sha256Hex(kPackageBytes));
    if (auto st = base::WriteFileAtomic(PackagePath(), kPackageBytes); !st) return tl::unexpected(st.error());
    // DoUpdate also wants a signature beside the package, so a download that wrote the bytes alone
    // would be refused later.
    EXPECT_TRUE(testkit::SignUpdatePackage(PackagePath()));
    return PackagePath().string();
  }
  std::string TempDir() override { return (dir_ / "tmp").string(); }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<updates::VersionInfo> record_;
  bool newer_ = false;
  bool fail_download_ = false;
  bool hold_ = false;
  bool in_download_ = false;
};

// The five arguments of one helper start, in the order of OtaHelperSpawner. All are strings, so
// the compiler would not notice two of them swapped.
struct Spawn {
  std::string self, target, package, sha256, temp_dir;
};

class OtaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::BuildValues v = config::CompiledBuildValues();
    v.Version = kBuildVersion;
    // The key that belongs to the test's signatures, so the service's package check really runs
    // and can accept or refuse.
    v.UpdatePublicKey = testkit::UpdatePublicKeyHex();
    config::SetBuildValuesForTesting(v);
    updater_ = std::make_shared<FakeUpdater>(tmp_.path());
    std::tie(run_ctx_, cancel_run_) = base::WithCancel(base::Context());
    // ServiceStartup looks for the hub in its context; without this line no start event would
    // reach the service.
    run_ctx_ = shell::WithApplicationEvents(run_ctx_, &hub_);
    // Called on the check thread and on the thread that downloads or applies, hence the lock
    // around the list.
    options_.emit = [this](const std::string& name, const base::OrderedJson& data) {
      EXPECT_EQ(name, "ota:event");
      std::lock_guard lock(mu_);
      events_.push_back(data);
    };
    // The extra "." shows that the service cleans the path: the helper has to be given
    // program/brindell. No file needs to exist there.
    options_.executable = (tmp_.path() / "program" / "." / "brindell").string();
    // Long enough that a test sees one check and no second one, unless it shortens the interval or
    // moves a fake clock.
    options_.check_interval = 1h;
    options_.spawn = [this](const std::string& self, const std::string& target, const std::string& package,
                            const std::string& sha256, const std::string& temp_dir) -> base::Status {
      std::lock_guard lock(mu_);
      // Recorded before the failure is decided, so Spawns counts attempts and not successes.
      spawns_.push_back({self, target, package, sha256, temp_dir});
      if (fail_spawns_ > 0) {
        --fail_spawns_;
        return base::Err("copy helper: permission denied");
      }
      return base::Ok();
    };
  }
  void TearDown() override {
    // A held download is let go first. The loop is then joined before the build values are put
    // back, because a check reads them.
    updater_->ReleaseDownloads();
    if (svc_) svc_->Stop();
    cancel_run_();
    config::SetBuildValuesForTesting(std::nullopt);
  }

  // A null logger makes the service use the process logger. The service is kept in svc_ so that
  // TearDown can stop it.
  std::shared_ptr<OtaService> Make(bool with_updater = true) {
    svc_ = NewOtaService(with_updater ? updater_ : nullptr, nullptr, DataDir(), options_);
    return svc_;
  }
  // Service start-up and the application-started event.
  void StartApp() {
    // The service has to subscribe before the event is emitted; an event sent earlier would not
    // start the loop.
    ASSERT_TRUE(svc_->ServiceStartup(run_ctx_, {}));
    hub_.Emit(shell::kApplicationStartedEvent, nullptr);
  }
  // A started service that has been offered a newer version.
  void Offered() {
    // The offer has to be in place before the start event: the first check runs at once and, with
    // the default options, the next is more than an hour away.
    updater_->Offer("v0.7.0", true);
    Make();
    StartApp();
    ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.newVersion") > 0; }));
  }
  void Downloaded() {
    Offered();
    ASSERT_TRUE(svc_->DownloadUpdate(base::Context()));
  }

  // Moves the clock on by d once the check loop waits on it, and returns
  // when the loop waits again.
  void PassOnTheClock(std::chrono::nanoseconds d) {
    // The loop sets its deadline from the clock's time when the wait begins. Advancing before it
    // waits would push that deadline on as well, and the step would end nothing.
    ASSERT_TRUE(testkit::Eventually([&] { return clock_->Waiters() == 1; }));
    const int begun = clock_->Waits();
    clock_->Advance(d);
    // One waiter alone could still be the old wait; the higher count of waits shows that a new one
    // has begun.
    ASSERT_TRUE(testkit::Eventually([&] { return clock_->Waits() > begun && clock_->Waiters() == 1; }));
  }

  std::string DataDir() const { return (tmp_.path() / "data").string(); }
  fs::path NoticeFile() const { return tmp_.path() / "data" / staup_notice::kNoticeFileName; }

  std::vector<base::OrderedJson> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e["Message"].get<std::string>());
    return out;
  }
  std::size_t Count(const std::string& message) {
    auto m = Messages();
    return std::count(m.begin(), m.end(), message);
  }
  base::OrderedJson Last(const std::string& message) {
    auto ev = Events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
      if ((*it)["Message"] == message) return (*it)["Data"];
    }
    // A missing event yields a text that matches no expected data, so the comparison fails with a
    // readable reason.
    return "no such event";
  }
  // Ends the service's check loop, if one started, and waits for it. A loop
  // tells "ota.checking" before it does anything else, so once this returns
  // the events show whether one ever ran: no real time has to pass for a
  // loop that should not start.
  static void JoinAnyLoop(OtaService& svc) { svc.Stop(); }
  std::vector<Spawn> Spawns() {
    std::lock_guard lock(mu_);
    return spawns_;
  }
  // Messages after the first n.
  std::vector<std::string> MessagesFrom(std::size_t n) {
    auto m = Messages();
    // Capping n at the size gives an empty list, not an iterator past the end, when fewer messages
    // have come.
    return {m.begin() + std::min(n, m.size()), m.end()};
  }

  testkit::TempDir tmp_;
  std::shared_ptr<testkit::FakeClock> clock_ = std::make_shared<testkit::FakeClock>();
  std::shared_ptr<FakeUpdater> updater_;
  shell::EventHub hub_;
  base::Context run_ctx_;
  base::CancelFunc cancel_run_;
  OtaServiceOptions options_;
  // TearDown has to stop this service: mu_ and events_ are declared after it and so are destroyed
  // before it, and a loop still running would emit into them.
  std::shared_ptr<OtaService> svc_;
  std::mutex mu_;
  std::vector<base::OrderedJson> events_;
  std::vector<Spawn> spawns_;
  // How many of the coming helper starts fail; each failure counts it down.
  int fail_spawns_ = 0;
};

TEST(RandomCheckWaitTest, TheWaitIsTheIntervalPlusAnExtraUpToTheJitterInclusive) {
  // A fixed seed makes the draws the same in every run.
  std::mt19937_64 rng(7);
  std::set<std::int64_t> seen;
  // Taking off the 600 s leaves the extra alone. A jitter of 3 ns allows the four extras 0 to 3,
  // and a thousand draws are ample to meet each of them, both ends included.
  for (int i = 0; i < 1000; ++i) seen.insert(RandomCheckWait(600s, 3ns, rng).count() - 600'000'000'000);
  EXPECT_EQ(seen, (std::set<std::int64_t>{0, 1, 2, 3}));
  for (int i = 0; i < 1000; ++i) {
    auto w = RandomCheckWait(600s, 3000s, rng);
    ASSERT_GE(w, 600s);
    ASSERT_LE(w, 3600s);
  }
  // Without jitter the wait is the interval itself and nothing is drawn.
  EXPECT_EQ(RandomCheckWait(5s, 0s, rng), 5s);
  OtaServiceOptions defaults;
  EXPECT_EQ(defaults.check_interval, 600s);
  EXPECT_EQ(defaults.check_jitter, 3000s);
  EXPECT_EQ(defaults.download_poll, 5s);
}

// Both operations test the updater before any other state of the service, so they give the same
// error although nothing was offered or downloaded.
TEST_F(OtaServiceTest, WithoutAnUpdaterNoCheckRunsAndBothOperationsFail) {
  updater_->Offer("v0.7.0", true);
  Make(false);
  StartApp();
  JoinAnyLoop(*svc_);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(svc_->DownloadUpdate(base::Context()).error().message(), "updater is nil");
  EXPECT_EQ(svc_->DoUpdate(base::Context()).error().message(), "updater is nil");
}

TEST_F(OtaServiceTest, TheFirstCheckWaitsForTheApplicationStartedEvent) {
  updater_->Offer("v0.7.0", true);
  {
    // A service that has started up but heard no event has run no check.
    auto early = NewOtaService(updater_, nullptr, DataDir(), options_);
    ASSERT_TRUE(early->ServiceStartup(run_ctx_, {}));
    JoinAnyLoop(*early);
    EXPECT_TRUE(Events().empty());
  }
  Make();
  ASSERT_TRUE(svc_->ServiceStartup(run_ctx_, {}));
  hub_.Emit(shell::kApplicationStartedEvent, nullptr);
  // One check tells two events, its start and its outcome.
  ASSERT_TRUE(testkit::Eventually([&] { return Events().size() == 2; }));
  auto ev = Events();
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(ev[0].dump(), R"({"Message":"ota.checking","Data":null})");
  EXPECT_EQ(ev[1].dump(),
            R"({"Message":"ota.newVersion","Data":{"new_version":"v0.7.0","file":"brindell.tar.gz",)"
            R"("current_version":"v0.6.0-0-g744c9039","release_notes":{"en":["Faster."],"zh-CN":["更快。"]}}})");

  // A second start event (a page may send one) starts no second loop: the
  // first waits an hour and more for its next check, so a second
  // "ota.checking" could only come from another loop.
  hub_.Emit(shell::kApplicationStartedEvent, nullptr);
  JoinAnyLoop(*svc_);
  EXPECT_EQ(Count("ota.checking"), 1u);
}

// The subscription made at start-up is still in the hub when the event comes. What holds the loop
// back is the mark that Stop leaves in the service.
TEST_F(OtaServiceTest, AStoppedServiceStartsNoChecks) {
  updater_->Offer("v0.7.0", true);
  Make();
  ASSERT_TRUE(svc_->ServiceStartup(run_ctx_, {}));
  svc_->Stop();
  hub_.Emit(shell::kApplicationStartedEvent, nullptr);
  JoinAnyLoop(*svc_);
  EXPECT_TRUE(Events().empty());
}

TEST_F(OtaServiceTest, EachOutcomeOfACheckIsTold) {
  // The outcomes come from successive checks of one service, so the next check has to follow soon,
  // without a random extra.
  options_.check_interval = 20ms;
  options_.check_jitter = 0ns;
  Make();
  StartApp();  // no record yet: the check fails
  ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.checkFailed") > 0; }));
  EXPECT_EQ(Last("ota.checkFailed").dump(), R"({"error":"unexpected status code: 500"})");
  // A panel opened after the check learns how it ended, not only that none
  // finished (read between two checks: the next starts 20 ms on).
  std::optional<OtaEvent> last;
  ASSERT_TRUE(testkit::Eventually([&] {
    last = svc_->LastCheck(base::Context());
    return last && last->Message == "ota.checkFailed";
  }));
  EXPECT_EQ(ToJSON(*last).dump(), R"({"Message":"ota.checkFailed","Data":{"error":"unexpected status code: 500"}})");
  // Offered as newer, yet no offer may come of it: the comparison fails before newer counts.
  updater_->Offer("six", true);
  ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.compareFailed") > 0; }));
  EXPECT_EQ(Last("ota.compareFailed").dump(), R"({"error":"failed to parse new version: six"})");
  updater_->Offer("v0.6.0", false);
  ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.upToDate") > 0; }));
  EXPECT_EQ(Last("ota.upToDate").dump(), R"({"current_version":"v0.6.0-0-g744c9039","remote_version":"v0.6.0"})");
  // None of the three outcomes stored an offer, so there is nothing to download.
  EXPECT_EQ(svc_->DownloadUpdate(base::Context()).error().message(), "no pending update to download");
}

TEST_F(OtaServiceTest, TheNextCheckComesOnlyAfterTheWait) {
  options_.check_interval = 300ms;
  options_.check_jitter = 0ns;
  updater_->Offer("v0.6.0", false);
  Make();
  // Taken before the start event, so the measured time includes the whole wait. Only a lower bound
  // is tested, and a slow machine can only lengthen the time.
  const auto started = std::chrono::steady_clock::now();
  StartApp();
  ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.checking") == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(OtaServiceTest, ARunningDownloadHoldsTheNextCheckBackUntilItEnds) {
  options_.check_interval = 10min;
  options_.check_jitter = 0ns;
  options_.download_poll = 5s;
  options_.clock = clock_;
  Offered();
  updater_->HoldDownloads();
  // The call blocks inside the fake updater until the download is released, so it needs a thread
  // of its own.
  auto download = std::async(std::launch::async, [&] { return svc_->DownloadUpdate(base::Context()); });
  ASSERT_TRUE(testkit::Eventually([&] { return updater_->DownloadRunning(); }));
  // The interval passes while the download runs, then three polls: each
  // finds it running and no check starts.
  const std::size_t checks = Count("ota.checking");
  // This step ends the interval. The loop then finds the download running and goes into its first
  // poll wait, which is the new wait the helper looks for; the three polls bring the total to 10
  // min 15 s.
  ASSERT_NO_FATAL_FAILURE(PassOnTheClock(10min));
  for (int poll = 0; poll < 3; ++poll) ASSERT_NO_FATAL_FAILURE(PassOnTheClock(5s));
  EXPECT_EQ(Count("ota.checking"), checks);

  // A second download is refused while the first goes on.
  EXPECT_EQ(svc_->DownloadUpdate(base::Context()).error().message(), "download already in progress");
  // "ota.downloadStarted" was told before the updater was entered and the refused call tells
  // nothing, so the messages after this mark begin with the progress.
  const std::size_t before = Events().size();
  updater_->ReleaseDownloads();
  // Once the result is there the service has cleared its running mark, so the poll that ends next
  // finds no download.
  ASSERT_TRUE(download.get());
  // The next poll finds it done and checks at once.
  clock_->Advance(5s);
  ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.checking") > checks; }));
  auto after = MessagesFrom(before);
  ASSERT_GE(after.size(), 5u);
  // Three progress steps, the completion and the check make five. The outcome of that check may or
  // may not have arrived, so it is left out of the comparison.
  EXPECT_THAT(std::vector<std::string>(after.begin(), after.begin() + 5),
              ElementsAre("ota.downloadProgress", "ota.downloadProgress", "ota.downloadProgress",
                          "ota.downloadComplete", "ota.checking"));
}

// Runs four cases: the loop in its interval or in its poll, ended by Stop alone or by the start-up
// context followed by Stop.
TEST_F(OtaServiceTest, ShutdownDuringTheWaitOrThePollEndsTheLoop) {
  for (bool cancel_start_up : {false, true}) {
    for (bool polling : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cancel start-up context: " << cancel_start_up << ", polling: " << polling);
      {
        std::lock_guard lock(mu_);
        // Offered waits for one "ota.newVersion", and one left over from the round before would
        // satisfy it too early.
        events_.clear();
      }
      // The context of the round before has been cancelled, and a service started on it would run
      // no checks.
      std::tie(run_ctx_, cancel_run_) = base::WithCancel(base::Context());
      run_ctx_ = shell::WithApplicationEvents(run_ctx_, &hub_);
      options_.check_interval = 10min;
      options_.check_jitter = 0ns;
      // Both waits run on the fake clock, which nobody moves while the service is being stopped,
      // so the stop itself has to end them.
      options_.download_poll = 1h;
      options_.clock = clock_;
      Offered();
      // The loop waits out its interval.
      ASSERT_TRUE(testkit::Eventually([&] { return clock_->Waiters() == 1; }));
      std::future<base::Status> download;
      if (polling) {
        updater_->HoldDownloads();
        download = std::async(std::launch::async, [&] { return svc_->DownloadUpdate(base::Context()); });
        ASSERT_TRUE(testkit::Eventually([&] { return updater_->DownloadRunning(); }));
        ASSERT_NO_FATAL_FAILURE(PassOnTheClock(10min));  // the loop reaches its poll
      }
      const std::size_t checks = Count("ota.checking");
      // Stopped on another thread, so that a wait that does not end shows as a timeout at the
      // assertion below.
      auto stopped = std::async(std::launch::async, [&] {
        if (cancel_start_up) cancel_run_();
        svc_->Stop();
      });
      ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
      updater_->ReleaseDownloads();
      if (download.valid()) {
        // Ending the check loop does not end a download: this one has a context of its own and
        // succeeds after Stop.
        ASSERT_TRUE(download.get());
      }
      EXPECT_EQ(Count("ota.checking"), checks);
      // The hub keeps the callbacks of earlier rounds. With the service gone their weak references
      // are empty, and the next start event passes them by.
      svc_.reset();
      cancel_run_();
    }
  }
}

TEST_F(OtaServiceTest, AFailedDownloadIsToldAndCanBeRepeated) {
  Offered();
  updater_->FailNextDownload();
  auto failed = svc_->DownloadUpdate(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "download failed: connection reset");
  // The first two messages are the check and its offer.
  EXPECT_THAT(MessagesFrom(2), ElementsAre("ota.downloadStarted", "ota.downloadFailed"));
  EXPECT_EQ(Last("ota.downloadStarted").dump(), R"({"version":"v0.7.0"})");
  EXPECT_EQ(Last("ota.downloadFailed").dump(), R"({"error":"download failed: connection reset"})");
  // A failed download leaves no path, so there is nothing to apply.
  EXPECT_EQ(svc_->DoUpdate(base::Context()).error().message(), "no downloaded update; call DownloadUpdate first");

  ASSERT_TRUE(svc_->DownloadUpdate(base::Context()));
  // Two messages from the check and two from the failed download come before these.
  EXPECT_THAT(MessagesFrom(4), ElementsAre("ota.downloadStarted", "ota.downloadProgress", "ota.downloadProgress",
                                           "ota.downloadProgress", "ota.downloadComplete"));
  auto ev = Events();
  // Index 4 is the second "ota.downloadStarted", so the progress steps 0, 50 and 100 stand at 5, 6
  // and 7.
  EXPECT_EQ(ev[5]["Data"].dump(), R"({"progress":0})");
  EXPECT_EQ(ev[7]["Data"].dump(), R"({"progress":100})");
  EXPECT_EQ(Last("ota.downloadComplete"),
            (base::OrderedJson{{"file_path", updater_->PackagePath().string()}, {"version", "v0.7.0"}}));
  // The offer went with the download.
  EXPECT_EQ(svc_->DownloadUpdate(base::Context()).error().message(), "no pending update to download");
}

TEST_F(OtaServiceTest, AnUpToDateCheckAfterTheDownloadLeavesTheUpdateToApply) {
  options_.check_interval = 20ms;
  options_.check_jitter = 0ns;
  Downloaded();
  // From the next check on the same version counts as not newer, which clears the pending offer
  // but must not touch the package.
  updater_->Offer("v0.7.0", false);
  ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.upToDate") > 0; }));
  // With checks 20 ms apart, a loop still running would mix its events into those of DoUpdate.
  svc_->Stop();
  const std::size_t before = Events().size();

  ASSERT_TRUE(svc_->DoUpdate(base::Context()));
  // The same path as in SetUp without its "." part.
  const std::string exe = (tmp_.path() / "program" / "brindell").string();
  EXPECT_THAT(MessagesFrom(before), ElementsAre("ota.updateApplyStarted", "ota.updateApplyComplete"));
  const base::OrderedJson where = {{"target", exe}, {"installer", updater_->PackagePath().string()}};
  EXPECT_EQ(Last("ota.updateApplyStarted"), where);
  EXPECT_EQ(Last("ota.updateApplyComplete"), where);
  auto spawns = Spawns();
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].self, exe);
  EXPECT_EQ(spawns[0].target, exe);
  EXPECT_EQ(spawns[0].package, updater_->PackagePath().string());
  EXPECT_EQ(spawns[0].sha256, base::Sha256Hex(kPackageBytes));
  EXPECT_EQ(spawns[0].temp_dir, (tmp_.path() / "tmp").string());
  // A missing notice file is decoded as empty text, and the assertion that follows reports it.
  auto notice = staup_notice::DecodePostOtaRestartNotice(base::ReadFile(NoticeFile()).value_or(""));
  ASSERT_TRUE(notice);
  // The version and the notes come from the downloaded record, which the up-to-date check left
  // alone.
  EXPECT_EQ(*notice, (staup_notice::PostOtaRestartNotice{true, "v0.7.0", kNotes}));

  // The helper has it now.
  EXPECT_EQ(svc_->DoUpdate(base::Context()).error().message(), "no downloaded update; call DownloadUpdate first");
}

TEST_F(OtaServiceTest, APackageThatIsGoneOrNotTheRecordsIsRefusedAndNothingHappens) {
  Downloaded();
  const std::size_t before = Events().size();
  // The signature file is still there, but the bytes no longer match the record's digest.
  ASSERT_TRUE(base::WriteFileAtomic(updater_->PackagePath(), "something else"));
  auto refused = svc_->DoUpdate(base::Context());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("package signature check failed"));
  // Every refusal of the check carries the code the page words.
  EXPECT_EQ(base::SpecificCode(refused.error()), "update_package_unverified");
  // The record's bytes, but signed by another key, or not signed at all.
  ASSERT_TRUE(base::WriteFileAtomic(updater_->PackagePath(), kPackageBytes));
  // The digest matches again here, so the refusal rests on the signing key alone.
  ASSERT_TRUE(testkit::SignUpdatePackage(updater_->PackagePath(), testkit::OtherUpdateSeed()));
  refused = svc_->DoUpdate(base::Context());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("is not signed by this program's publisher"));
  // The signature lies beside the package under the package's name with ".sig" added.
  fs::remove(updater_->PackagePath().string() + ".sig");
  refused = svc_->DoUpdate(base::Context());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("the package has no signature"));
  EXPECT_EQ(base::SpecificCode(refused.error()), "update_package_unverified");

  fs::remove(updater_->PackagePath());
  EXPECT_EQ(svc_->DoUpdate(base::Context()).error().message(),
            "downloaded file not found: stat " + updater_->PackagePath().string() + ": No such file or directory");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The package is still missing at this point, so this message also shows that the context is
  // tested before the file.
  cancel();
  EXPECT_EQ(svc_->DoUpdate(ctx).error().message(), "context canceled");
  // Covers all the refusals above together: no event, no helper and no notice came from them.
  EXPECT_EQ(Events().size(), before);
  EXPECT_TRUE(Spawns().empty());
  EXPECT_FALSE(fs::exists(NoticeFile()));

  // The downloaded state stayed: the right package goes through.
  ASSERT_TRUE(base::WriteFileAtomic(updater_->PackagePath(), kPackageBytes));
  ASSERT_TRUE(testkit::SignUpdatePackage(updater_->PackagePath()));
  EXPECT_TRUE(svc_->DoUpdate(base::Context()));
}

TEST_F(OtaServiceTest, AHelperThatCannotStartIsToldAndTheUpdateCanBeRetried) {
  fail_spawns_ = 1;
  Downloaded();
  const std::size_t before = Events().size();
  auto failed = svc_->DoUpdate(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "copy helper: permission denied");
  EXPECT_THAT(MessagesFrom(before), ElementsAre("ota.updateApplyStarted", "ota.updateApplyFailed"));
  EXPECT_EQ(Last("ota.updateApplyFailed").dump(), R"({"error":"copy helper: permission denied"})");
  // The notice is written before the helper is started, so it exists although the start failed.
  EXPECT_TRUE(fs::exists(NoticeFile()));

  // The retry uses the package already downloaded; no second download takes place.
  ASSERT_TRUE(svc_->DoUpdate(base::Context()));
  // The failed attempt told two messages, which are skipped here.
  EXPECT_THAT(MessagesFrom(before + 2), ElementsAre("ota.updateApplyStarted", "ota.updateApplyComplete"));
  EXPECT_EQ(Spawns().size(), 2u);
}

TEST_F(OtaServiceTest, ThePanelReachesBothOperationsAndTheShutdownEndsTheLoop) {
  updater_->Offer("v0.7.0", true);
  Make();
  shell::ServiceRegistry registry;
  auto panel = NewOtaPanelService(svc_);
  ASSERT_TRUE(registry.Register(panel));
  // The names come back sorted, not in the order in which they were bound.
  EXPECT_EQ(panel->MethodNames(), (std::vector<std::string>{"DoUpdate", "DownloadUpdate", "GetLastCheck"}));
  // Start-up through the panel subscribes to the hub and runs no check yet, so the calls that
  // follow find neither a last check nor an offer.
  ASSERT_TRUE(panel->OnStartup(run_ctx_));
  auto before = registry.Call(base::Context(), "OtaService", "GetLastCheck", {});
  ASSERT_TRUE(before) << before.error().message();
  // An empty optional reaches the page as JSON null.
  EXPECT_TRUE(before->is_null());
  EXPECT_EQ(registry.Call(base::Context(), "OtaService", "DownloadUpdate", {}).error().message(),
            "no pending update to download");
  hub_.Emit(shell::kApplicationStartedEvent, nullptr);
  ASSERT_TRUE(testkit::Eventually([&] { return Count("ota.newVersion") == 1; }));
  auto last = registry.Call(base::Context(), "OtaService", "GetLastCheck", {});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->value("Message", ""), "ota.newVersion");
  EXPECT_EQ((*last)["Data"].value("new_version", ""), "v0.7.0");
  auto done = registry.Call(base::Context(), "OtaService", "DownloadUpdate", {});
  ASSERT_TRUE(done) << done.error().message();
  // A successful operation without a value also reaches the page as null.
  EXPECT_TRUE(done->is_null());
  // The loop is now in a wait of an hour or more on the real clock, so a shutdown within 60 s
  // means that the wait was cut short.
  auto stopped = std::async(std::launch::async, [&] { panel->OnShutdown(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace brindell::service::ota
