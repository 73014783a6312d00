#include "service/meeting/audio_devices.h"

#include "base/error/invalid_request.h"
#include "audio/capture/manager.h"
#include "audio/capture/test_util.h"
#include "service/meeting/service.h"
#include "service/meeting/store/errors.h"

#include <gtest/gtest.h>

namespace brindell::service::meeting {
namespace {

using Sources = std::vector<std::string>;

TEST(MeetingAudioDevicesTest, CaptureRequestFromMeetingOptions) {
  struct Case {
    Sources in;
    Sources want;
  };
  for (const auto& c : std::vector<Case>{{{}, {"mic", "speaker"}},
                                         {{"mix"}, {"mic", "speaker"}},
                                         {{"speaker", "mic"}, {"mic", "speaker"}},
                                         {{" Speaker "}, {"speaker"}},
                                         {{"clean_mic"}, {}}}) {
    MeetingCaptureOptions o;
    o.Sources = c.in;
    EXPECT_EQ(captureSourcesFromMeetingOptions(o), c.want) << ::testing::PrintToString(c.in);
  }
  MeetingCaptureOptions o;
  o.MicDeviceID = " mic-1";
  o.SpeakerDeviceID = "spk-1";
  o.FrameDurationMS = 40;
  o.BitsPerSample = 24;
  capture::Request r = captureRequestFromMeetingOptions(o);
  EXPECT_EQ(r.FrameDurationMS, 10);
  EXPECT_EQ(r.Sources, (Sources{"mic", "speaker"}));
  EXPECT_EQ(r.MicDeviceID, " mic-1");
  EXPECT_EQ(r.SpeakerID, "spk-1");
  EXPECT_EQ(r.SampleRate, 16000);
  EXPECT_EQ(r.Channels, 1);
  EXPECT_EQ(r.BitsPerSample, 24);
  EXPECT_EQ(normalizeMeetingSources({}), (Sources{"mic", "speaker", "mix"}));
  EXPECT_EQ(normalizeMeetingSources({" MIX", "bogus", "mix", "Clean_Mic"}), (Sources{"mix", "clean_mic"}));
}

TEST(MeetingAudioDevicesTest, DefaultDeviceLogValue) {
  std::vector<capture::Device> devices = {{"a", "Alpha", "mic", false, "active"}, {"b", "Beta", "mic", true, "active"}};
  EXPECT_EQ(defaultAudioDeviceLogValue(devices), "Beta|b|active");
  devices[1].IsDefault = false;
  EXPECT_EQ(defaultAudioDeviceLogValue(devices), "no-default:Alpha|a|active");
  EXPECT_EQ(defaultAudioDeviceLogValue({}), "");
}

TEST(MeetingAudioDevicesTest, ListsTheCaptureDevicesOrWrapsTheFailure) {
  auto backend = std::make_shared<capture::testutil::FakeBackend>();
  backend->endpoints.Sources.clear();
  MeetingServiceOptions options;
  options.Capture = capture::NewManager(backend);
  auto svc = MeetingService::NewMeetingService(std::move(options));
  auto list = svc->ListAudioDevices(base::Context());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(ToJSON(*list).dump(),
            R"({"microphones":[],"speakers":[{"id":"spk","name":"Speakers","kind":"speaker","is_default":true,)"
            R"("state":"active"}]})");

  backend->list_error = "Connection refused";
  auto failed = svc->ListAudioDevices(base::Context());
  ASSERT_FALSE(failed);
  // The machine's state, answered unavailable; the page words the meeting's code.
  EXPECT_EQ(failed.error().code(), base::kUnavailableCode);
  EXPECT_TRUE(base::Is(failed.error(), kMeetingAudioDevicesUnavailable));
  auto me = AsMeetingError(failed.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Message, "failed to list audio devices");
  EXPECT_EQ(me->Details.value("cause", ""), "Connection refused");
}

}  // namespace
}  // namespace brindell::service::meeting
