/*
 * Checks how meeting errors are built, wrapped and worded. The cases create errors through the
 * functions of errors.h and compare code, message, details and JSON text literally, so a changed
 * wording or key order fails here. Wrapping is tested from both sides: an error that already holds
 * a MeetingError must come out as it was, while a plain one takes the code and message given by
 * the caller.
 */
#include "service/meeting/store/errors.h"

#include <gtest/gtest.h>

namespace brindell::service::meeting {
namespace {

TEST(MeetingErrorTest, TextAndJSONForm) {
  // Details given as an empty object must end up null, so the JSON has no details key at all,
  // while the empty message is still written as "".
  MeetingError bare("meeting_summary_cancelled", "", base::Json::object());
  EXPECT_EQ(bare.Text(), "meeting_summary_cancelled");
  EXPECT_TRUE(bare.Details.is_null());
  EXPECT_EQ(bare.ToJSON().dump(), R"({"code":"meeting_summary_cancelled","message":""})");

  base::Error err = MeetingError("meeting_not_found", "meeting not found", {{"meeting_id", "m1"}}).ToError();
  EXPECT_EQ(err.message(), "meeting not found");
  EXPECT_EQ(err.code(), "meeting_not_found");
  ASSERT_NE(AsMeetingError(err), nullptr);
  EXPECT_EQ(AsMeetingError(err)->ToJSON().dump(),
            R"({"code":"meeting_not_found","message":"meeting not found","details":{"meeting_id":"m1"}})");
  EXPECT_EQ(AsMeetingError(base::Error("plain")), nullptr);
}

TEST(MeetingErrorTest, WrapKeepsAMeetingErrorUnchanged) {
  base::Error model = newMeetingModelErrorWithCause(kMeetingModelNotFound, "asr", "funasr-nano", "", std::nullopt)
                          .ToError();
  // The second round hides the same error behind a "start: " wrapper, so the lookup has to reach
  // through the wrapper and not just inspect the outermost error.
  for (const base::Error& given : {model, base::Wrap(model, "start: {}")}) {
    base::Error got = wrapMeetingError(given, kMeetingStartFailed, "failed to save meeting", {{"stage", "create"}});
    ASSERT_NE(AsMeetingError(got), nullptr);
    EXPECT_TRUE(got.SameAs(model));
    EXPECT_EQ(AsMeetingError(got)->Code, "meeting_model_not_found");
    EXPECT_EQ(AsMeetingError(got)->Message, "ASR model not found: funasr-nano");
  }

  base::Error plain = wrapMeetingError(base::Error("disk full"), kMeetingStartFailed, "failed to save meeting",
                                       {{"stage", "create"}});
  // Inside details the cause is expected before stage, although stage is what the caller supplied.
  EXPECT_EQ(AsMeetingError(plain)->ToJSON().dump(),
            R"({"code":"meeting_start_failed","message":"failed to save meeting",)"
            R"("details":{"cause":"disk full","stage":"create"}})");
  // Wrapping a success stays a success, so a caller can pass a status on without testing it first.
  EXPECT_TRUE(wrapMeetingError(base::Ok(), kMeetingStartFailed, "x"));
}

TEST(MeetingErrorTest, LookupErrorsAreRecognisedByText) {
  struct Case {
    std::string text;
    std::string code;
    std::string message;
    base::Json details;
  };
  // The mixed-case text shows that matching ignores case. The id "m1" is passed in all three
  // cases, yet a blank-id error carries no details, an unknown meeting carries only the id, and
  // the cause is added just for the unrecognised text.
  const std::vector<Case> cases = {
      {"meeting id is required", "meeting_id_required", "meeting id is required", nullptr},
      {"Meeting Not Found: m1", "meeting_not_found", "meeting not found", {{"meeting_id", "m1"}}},
      {"sqlite: step: disk I/O error", "meeting_load_failed", "failed to load meeting",
       {{"meeting_id", "m1"}, {"cause", "sqlite: step: disk I/O error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Error got = wrapMeetingLookupError(base::Error(c.text), kMeetingLoadFailed, "failed to load meeting", "m1");
    const MeetingError* e = AsMeetingError(got);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Details, c.details);
  }
}

TEST(MeetingErrorTest, ModelMessages) {
  struct Case {
    std::string_view code;
    std::string role;
    std::string want;
  };
  // Name and status are the same for all cases, so the wanted texts show which messages use them:
  // only the not-installed one prints the status. The role "asr" is printed as "ASR", while other
  // roles appear as given. The last case is no model code and gets the fallback text.
  const std::vector<Case> cases = {
      {kMeetingModelNotInstalled, "asr", "ASR model is not installed: funasr-nano (status: downloading)"},
      {kMeetingModelNotConfigured, "summary", "summary model is not configured"},
      {kMeetingModelNotFound, "vision", "vision model not found: funasr-nano"},
      {kMeetingASRModelUnsupported, "asr", "ASR model does not support meeting live ASR: funasr-nano"},
      {kMeetingModelStatusUnavailable, "asr", "meeting model status checker is not configured"},
      {kMeetingModelRuntimeUnavailable, "asr", "meeting model runtime is not configured"},
      {kMeetingModelStartFailed, "summary", "summary model failed to start: funasr-nano"},
      {kMeetingListFailed, "asr", "meeting model check failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meetingModelErrorMessage(c.code, c.role, "funasr-nano", "downloading"), c.want) << c.code;
  }

  // The empty status must not appear as a key in the details.
  MeetingError e = newMeetingModelErrorWithCause(kMeetingModelStartFailed, "asr", "m", "", base::Error("boom"));
  EXPECT_EQ(e.Details, base::Json({{"role", "asr"}, {"model_name", "m"}, {"cause", "boom"}}));
  // With nothing to report the details are null and not an empty object.
  EXPECT_TRUE(newMeetingModelErrorWithCause(kMeetingModelRuntimeUnavailable, "", "", "", std::nullopt)
                  .Details.is_null());
}

}  // namespace
}  // namespace brindell::service::meeting
