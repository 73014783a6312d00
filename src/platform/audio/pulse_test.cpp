#include "platform/audio/audio.h"

#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/pulse/pulse_fixture.h"

#include <gtest/gtest.h>

namespace brindell::platform::audio {
namespace {

using testkit::PulseDaemon;

class PulseBackendTest : public testkit::PulseTest {
 protected:
  std::shared_ptr<Backend> backend_ = NewPulseBackend();
  const SampleFormat mono16_{16000, 1, 16};
};

TEST_F(PulseBackendTest, ListsSourcesSinksAndDefaults) {
  auto eps = backend_->ListEndpoints(base::Context());
  ASSERT_TRUE(eps) << eps.error().message();
  EXPECT_EQ(eps->DefaultSink, PulseDaemon::kSpeakerSink);
  EXPECT_EQ(eps->DefaultSource, PulseDaemon::kMicSource);
  ASSERT_EQ(eps->Sinks.size(), 2u);
  EXPECT_EQ(eps->Sinks[1].Name, PulseDaemon::kSpeakerSink);
  EXPECT_EQ(eps->Sinks[1].Description, PulseDaemon::kSpeakerDescription);
  EXPECT_EQ(eps->Sinks[1].MonitorSource, std::string(PulseDaemon::kSpeakerSink) + ".monitor");
  int monitors = 0;
  for (const auto& s : eps->Sources) {
    monitors += s.IsMonitor;
    if (s.Name == PulseDaemon::kMicSource) {
      EXPECT_FALSE(s.IsMonitor);
      EXPECT_EQ(s.Description, PulseDaemon::kMicDescription);
    }
  }
  EXPECT_EQ(eps->Sources.size(), 3u);
  EXPECT_EQ(monitors, 2);
}

TEST_F(PulseBackendTest, RecordsFragmentsAndPlaysToTheEnd) {
  for (int bits : {16, 24, 32}) {
    auto stream = backend_->OpenRecord(PulseDaemon::kMicSource, SampleFormat{16000, 2, bits}, 10);
    ASSERT_TRUE(stream) << stream.error().message();
    auto p = (*stream)->Read();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Data.size(), 160u * 2 * (bits / 8)) << bits;
  }
  // 300 ms of sound (and a stray odd byte) is played out, not just queued.
  std::string pcm(9601, '\0');
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(backend_->Play(base::Context(), "", mono16_, pcm));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(PulseBackendTest, ReportsTheServersErrors) {
  auto missing = backend_->OpenRecord("no_such_source", mono16_, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such entity");
  auto play = backend_->Play(base::Context(), "no_such_sink", mono16_, std::string(320, '\0'));
  ASSERT_FALSE(play);
  EXPECT_EQ(play.error().message(), "No such entity");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto cancelled = backend_->Play(ctx, "", mono16_, std::string(320, '\0'));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceledCode));

  testkit::TempDir nowhere;
  testkit::ScopedEnv env("PULSE_SERVER", "unix:" + (nowhere / "none"));
  auto list = backend_->ListEndpoints(base::Context());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "Connection refused");
}

}  // namespace
}  // namespace brindell::platform::audio
