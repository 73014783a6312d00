/*
 * Runs the capture manager on a fake backend whose endpoints, packets, errors and stalls are set
 * by each test. Packets pushed under a source's name pass through that source's worker thread and
 * come out in the frame collector, so the tests wait with Eventually before they look at results.
 * Failures are followed along both routes: as the result of Start before a source is ready, and on
 * the session's error queue after that. Stopping and playback are also tried while the backend is
 * held.
 */
#include "audio/capture/manager.h"

#include "audio/capture/test_util.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brindell::audio::capture {
namespace {

using testkit::Eventually;
using testutil::FakeBackend;
using testutil::FrameCollector;

class CaptureManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  // Must be declared after the backend, since members are initialised in the order of declaration
  // and this one takes the backend as its argument.
  std::shared_ptr<Manager> manager_ = NewManager(backend_);
  FrameCollector frames_;
};

TEST_F(CaptureManagerTest, ListsMicrophonesWithoutMonitorsAndSpeakersDefaultFirst) {
  backend_->endpoints.Sources.push_back({"usb_mic_2", "Headset", false, ""});
  // Put in front of the default sink, so that the default can come first only if the list is
  // reordered.
  backend_->endpoints.Sinks.insert(backend_->endpoints.Sinks.begin(), {"hdmi", "HDMI", false, "hdmi.monitor"});
  auto list = manager_->ListDevices(base::Context());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Microphones.size(), 2u);
  EXPECT_EQ(list->Microphones[0].ID, "usb_mic");
  EXPECT_EQ(list->Microphones[0].Name, "USB Mic");
  EXPECT_EQ(list->Microphones[0].Kind, "mic");
  EXPECT_TRUE(list->Microphones[0].IsDefault);
  EXPECT_EQ(list->Microphones[0].State, "active");
  EXPECT_FALSE(list->Microphones[1].IsDefault);
  ASSERT_EQ(list->Speakers.size(), 2u);
  EXPECT_EQ(list->Speakers[0].ID, "spk");
  EXPECT_EQ(list->Speakers[0].Kind, "speaker");
  EXPECT_TRUE(list->Speakers[0].IsDefault);
  EXPECT_EQ(list->Speakers[1].ID, "hdmi");
}

TEST_F(CaptureManagerTest, StartFailsBeforeAnyFrameWithTheSourcesError) {
  struct Case {
    std::string name;
    Request req;
    std::function<void(FakeBackend&)> server;
    std::string want;
  };
  // Stands for a server without a microphone, which names a monitor as its default source;
  // selectDevice refuses it instead of recording the speaker as the microphone.
  auto no_mic = [](FakeBackend& b) { b.endpoints.DefaultSource = "spk.monitor"; };
  auto no_sink = [](FakeBackend& b) { b.endpoints.DefaultSink.clear(); };
  auto broken = [](FakeBackend& b) { b.open_errors["spk.monitor"] = "Connection terminated"; };
  // "mix" alone is refused by validation, before any worker starts; the other cases fail inside a
  // worker and come back through its ready report. Where two sources are asked for, one failure is
  // enough: Launch stops the whole session and returns that error.
  for (const auto& c : std::vector<Case>{
           {"mix only", Request{{"mix"}}, nullptr, "capture sources must include mic or speaker"},
           {"unknown mic", Request{{"mic"}, "nope"}, nullptr, "audio device not found"},
           {"speaker id is no sink", Request{{"speaker"}, "", "usb_mic"}, nullptr, "audio device not found"},
           {"monitor as default source", Request{{"mic"}}, no_mic, "get default microphone: audio device not found"},
           {"no default sink", Request{{"mic", "speaker"}}, no_sink, "get default speaker: audio device not found"},
           {"stream refused", Request{{"mic", "speaker"}, "", "", 48000, 2, 24}, broken,
            "initialize speaker capture with 48000Hz/2ch/24bit PCM: Connection terminated"},
       }) {
    auto backend = std::make_shared<FakeBackend>();
    if (c.server) c.server(*backend);
    // The manager is a temporary, so its destructor has stopped and joined the case's workers
    // before the result is checked.
    auto session = NewManager(backend)->Start(base::Context(), c.req, frames_.queue());
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().message(), c.want) << c.name;
  }
}

TEST_F(CaptureManagerTest, DeliversEachPacketAsANumberedFrame) {
  Request req{{"speaker", "mic"}};
  auto session = manager_->Start(base::Context(), req, frames_.queue());
  ASSERT_TRUE(session) << session.error().message();
  // Needs no waiting: Start returns after each worker has reported, and a worker reports only once
  // its stream is open.
  auto opened = backend_->OpenedStreams();
  ASSERT_EQ(opened.size(), 2u);
  for (const auto& o : opened) {
    // The workers open their streams on separate threads, so either may come first.
    EXPECT_TRUE(o.source == "usb_mic" || o.source == "spk.monitor") << o.source;
    EXPECT_EQ(o.fragment_ms, 10);
    EXPECT_EQ(o.format.Rate, 16000);
    EXPECT_EQ(o.format.Bits, 16);
  }
  std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // The packet carries loud samples but is marked silent, so the frame must hold as many zero
  // bytes instead, measure 0 and still use up a sequence number.
  backend_->Push("usb_mic", std::string("\xFF\x7F\xFF\x7F", 4), /*silent=*/true);
  // The first sample is 0x4000, and 16384 of 32768 gives the peak of 0.5 expected below.
  backend_->Push("usb_mic", std::string("\x00\x40\x00\x00", 4));
  backend_->Push("spk.monitor", std::string("\x00\x80", 2));
  ASSERT_TRUE(Eventually([&] { return frames_.Count("mic") == 2 && frames_.Count("speaker") == 1; }));
  auto mic = frames_.Of("mic");
  EXPECT_EQ(mic[0].Data, std::string(4, '\0'));
  EXPECT_EQ(mic[0].LevelPeak, 0);
  EXPECT_EQ(mic[0].LevelRMS, 0);
  EXPECT_EQ(mic[0].Sequence, 0);
  EXPECT_GE(mic[0].TimestampMS, before);
  EXPECT_EQ(mic[1].Sequence, 1);
  EXPECT_DOUBLE_EQ(mic[1].LevelPeak, 0.5);
  EXPECT_EQ(mic[1].SampleRate, 16000);
  EXPECT_EQ(mic[1].Channels, 1);
  EXPECT_EQ(mic[1].BitsPerSample, 16);
  // The bytes 00 80 are -32768, the one 16-bit value that measures exactly full scale.
  EXPECT_EQ(frames_.Of("speaker")[0].LevelPeak, 1);
  EXPECT_TRUE((*session)->Stop(base::Context()));
}

TEST_F(CaptureManagerTest, PauseDropsFramesAndResumeContinuesTheSequence) {
  auto started = manager_->Start(base::Context(), Request{{"mic"}}, frames_.queue());
  ASSERT_TRUE(started) << started.error().message();
  auto session = *started;
  backend_->Push("usb_mic", "aa");
  ASSERT_TRUE(Eventually([&] { return frames_.Count("mic") == 1; }));
  ASSERT_TRUE(session->Pause(base::Context()));
  EXPECT_EQ(session->State(), "paused");
  backend_->Push("usb_mic", "bb");
  // The worker goes on reading while paused and drops what it gets. Resuming with "bb" still
  // unread would deliver it as a normal frame, so the test first waits until it has been taken.
  ASSERT_TRUE(Eventually([&] { return backend_->Consumed("usb_mic") == 2; }));
  ASSERT_TRUE(session->Resume(base::Context()));
  EXPECT_EQ(session->State(), "recording");
  backend_->Push("usb_mic", "cc");
  ASSERT_TRUE(Eventually([&] { return frames_.Count("mic") == 2; }));
  auto mic = frames_.Of("mic");
  EXPECT_EQ(mic[1].Data, "cc");
  // The dropped packet used no number, so the consumer sees no gap after a pause.
  EXPECT_EQ(mic[1].Sequence, 1);

  ASSERT_TRUE(session->Stop(base::Context()));
  EXPECT_EQ(session->State(), "stopped");
  // A repeated Stop does not wait; it returns the state of its context, which is fine here.
  EXPECT_TRUE(session->Stop(base::Context()));
  auto paused = session->Pause(base::Context());
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(), "capture session is stopped");
  EXPECT_FALSE(session->Resume(base::Context()));
  // Once Stop has seen every worker end, the error queue is closed.
  EXPECT_FALSE(session->Errors()->Recv().has_value());
}

TEST_F(CaptureManagerTest, AFailingSourceReportsAndTheOtherKeepsRecording) {
  // An empty request is normalised to both sources, so two workers are running.
  auto started = manager_->Start(base::Context(), Request{}, frames_.queue());
  ASSERT_TRUE(started) << started.error().message();
  auto session = *started;
  backend_->PushError("usb_mic", "Connection terminated");
  // The worker had already reported ready, so its read error goes to the session's error queue and
  // no longer to Start.
  auto err = session->Errors()->Recv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Source, "mic");
  EXPECT_EQ(err->Text(), "mic get buffer: Connection terminated");
  // The end of one worker leaves the session's state alone; only Stop or the session's destructor
  // ends the other.
  EXPECT_EQ(session->State(), "recording");
  backend_->Push("spk.monitor", "zz");
  EXPECT_TRUE(Eventually([&] { return frames_.Count("speaker") == 1; }));
  EXPECT_TRUE(session->Stop(base::Context()));
}

TEST_F(CaptureManagerTest, ASessionThatGaveUpStoppingGoesWithoutWaitingForAStuckRead) {
  auto started = manager_->Start(base::Context(), Request{{"mic"}}, frames_.queue());
  ASSERT_TRUE(started) << started.error().message();
  // Moved out, not copied: a second reference left in the result would keep the session alive, and
  // the reset below would not run its destructor.
  std::shared_ptr<Session> session = std::move(*started);
  backend_->HoldReads(true);
  // Makes sure the worker really sits in a read before the stop is requested; otherwise it could
  // notice the cancelled context and end by itself.
  ASSERT_TRUE(Eventually([&] { return backend_->HeldReads() == 1; }));

  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  // The stop itself is carried out, but the wait for the worker is given up at once because the
  // caller's context has already ended.
  auto st = session->Stop(ended);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(base::ErrCanceled()));
  std::atomic<bool> gone{false};
  // Dropped on a thread of its own, so that a destructor that blocks shows up as a failed wait and
  // does not hang the test.
  std::thread drop([&] {
    session.reset();
    gone = true;
  });
  // Kept for later and not asserted here, as returning early would destroy a thread that has not
  // been joined and end the program.
  const bool in_time = Eventually([&] { return gone.load(); });
  EXPECT_EQ(backend_->HeldReads(), 1) << "the read is still under way";
  // Must come before the join: if the destructor did wait for the read, the thread could not
  // finish until the read is let go.
  backend_->HoldReads(false);
  drop.join();
  EXPECT_TRUE(in_time) << "the session's destructor waited for the read";
}

TEST_F(CaptureManagerTest, PlaysValidPCMAndGivesUpWithItsContext) {
  // NewManager returns a plain Manager; playback is found by a cast at run time.
  auto* renderer = dynamic_cast<Renderer*>(manager_.get());
  ASSERT_NE(renderer, nullptr);
  // Each request breaks one rule: no data, no rate, no channels, and a width of 24, which capture
  // accepts but playback does not.
  for (const auto& bad : std::vector<RenderRequest>{{"", "", 16000, 1, 16},
                                                    {"", "ab", 0, 1, 16},
                                                    {"", "ab", 16000, 0, 16},
                                                    {"", "ab", 16000, 1, 24}}) {
    auto st = renderer->PlayPCM(base::Context(), bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid PCM playback request");
  }
  ASSERT_TRUE(renderer->PlayPCM(base::Context(), {"spk", "abcd", 16000, 1, 16}));
  auto plays = backend_->Plays();
  // One entry only, so none of the refused requests reached the backend.
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0].sink, "spk");
  EXPECT_EQ(plays[0].data, "abcd");
  EXPECT_EQ(plays[0].format.Rate, 16000);

  // The caller goes when its context ends; the playback finishes by itself.
  backend_->HoldPlayback();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  // The blank speaker ID stands for the default one. PlayPCM waits for the result under the
  // caller's context, so it returns at the deadline while its thread may still be in the backend.
  auto st = renderer->PlayPCM(ctx, {"", "abcd", 16000, 1, 16});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceededCode));
  // Lets the playback finish before the fixture goes, since the manager's destructor joins the
  // playback threads.
  backend_->Release();
}

}  // namespace
}  // namespace brindell::audio::capture
