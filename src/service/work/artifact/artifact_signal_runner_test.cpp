/*
 * Checks the order and the lifetime of the streams the signal runner builds, using a fake inner
 * runner whose task sends fixed texts and raises a flag when it returns. Messages that ask for a
 * file must yield the artifact event first, others just the inner events. The endless mode shows
 * that the inner task ends when the reader leaves or the context is cancelled; the flag is read
 * right after the outer stream is finished, without waiting.
 */
#include "service/work/artifact/artifact_signal_runner.h"

#include "base/text/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace brindell::service::work {
namespace {

using agent::event::Event;
using agent::runner::EventStream;

// These events carry an invocation id and an author, unlike the start event, whose two fields are
// empty.
Event Text(const std::string& text) {
  agent::model::Response r;
  r.object = "chat.completion";
  r.choices.push_back({.message = agent::model::Message::Assistant(text)});
  return agent::event::New("inv-1", "work", std::move(r));
}

// Gives "" for an event with no response or no choices, so it can be called on any event.
std::string TextOf(const Event& ev) {
  return ev.response && !ev.response->choices.empty() ? ev.response->choices[0].message.content : "";
}

// A run below the signal runner: "one" and "two", then, when endless, more
// until its context ends. stopped is set when its task returns.
class SignalFakeRunner : public agent::runner::Runner {
 public:
  bool endless = false;
  // Shared with the task, which holds its own reference, so the flag can be set and read whatever
  // becomes of the runner.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::string seen_session;
  std::string seen_text;

  base::Result<EventStream> Run(const base::Context& ctx, const std::string&, const std::string& session_id,
                                agent::model::Message message, const std::vector<agent::runner::RunOption>&) override {
    seen_session = session_id;
    seen_text = message.content;
    // The task copies both members and does not capture this, so endless has to be set before Run
    // is called.
    return EventStream::Start(ctx, 0, [endless = endless, stopped = stopped](const base::Context& c,
                                                                             base::Channel<Event>& out) {
      // A failed Send means the context ended or the reader left; it short-circuits the rest, and
      // the loop below ends on the same sign.
      bool ok = out.Send(c, Text("one")) && out.Send(c, Text("two"));
      while (ok && endless) ok = out.Send(c, Text("more"));
      stopped->store(true);
    });
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  bool closed = false;
};

TEST(WorkArtifactSignalRunner, AFileRequestStartsWithTheArtifactSignal) {
  auto inner = std::make_shared<SignalFakeRunner>();
  workArtifactSignalRunner runner(inner);
  auto stream = runner.Run(base::Context(), "u", "thread-1", agent::model::Message::User("write a report as report.md"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  std::vector<Event> events = stream->Collect();
  EXPECT_EQ(inner->seen_session, "thread-1");
  EXPECT_EQ(inner->seen_text, "write a report as report.md");
  ASSERT_EQ(events.size(), 3u);

  const Event& start = events[0];
  EXPECT_EQ(start.Object(), "artifact");
  EXPECT_EQ(start.invocation_id, "");
  EXPECT_EQ(start.author, "");
  EXPECT_EQ(start.state_delta, (std::map<std::string, std::string>{
                                   {"artifact", R"({"ext":"md","name":"report.md","status":"preparing","stream":true})"},
                                   {"status", "start"},
                                   {"artifact_type", "document"},
                                   {"artifact_stream", "true"}}));
  EXPECT_EQ(TextOf(events[1]), "one");
  EXPECT_EQ(TextOf(events[2]), "two");
  // This can be checked without waiting because the signal runner drops and joins the inner stream
  // before its own stream reports the end.
  EXPECT_TRUE(inner->stopped->load());
}

TEST(WorkArtifactSignalRunner, StartEventWithoutNameOrExtension) {
  // Neither name nor ext is set: the name stays empty while the extension becomes "txt".
  Event ev = newWorkArtifactStartEvent({.expected = true});
  EXPECT_EQ(ev.state_delta["artifact"], R"({"ext":"txt","name":"","status":"preparing","stream":true})");
  EXPECT_EQ(ev.state_delta["artifact_type"], "document");
  Event page = newWorkArtifactStartEvent({.expected = true, .name = "", .ext = "html"});
  EXPECT_EQ(page.state_delta["artifact"], R"({"ext":"html","name":"","status":"preparing","stream":true})");
  EXPECT_EQ(base::ParseJSON(page.state_delta["artifact"])->at("stream"), true);
}

TEST(WorkArtifactSignalRunner, AMessageWithoutAFileRequestPassesTheRunUnchanged) {
  auto inner = std::make_shared<SignalFakeRunner>();
  workArtifactSignalRunner runner(inner);
  auto stream = runner.Run(base::Context(), "u", "t", agent::model::Message::User("how are you?"));
  ASSERT_TRUE(stream.has_value());
  std::vector<Event> events = stream->Collect();
  // Two events and no third: nothing was put in front of the inner run.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(TextOf(events[0]), "one");
  EXPECT_EQ(TextOf(events[1]), "two");
  EXPECT_TRUE(runner.Close().has_value());
  // Close on the signal runner reaches the runner below.
  EXPECT_TRUE(inner->closed);
}

TEST(WorkArtifactSignalRunner, AReaderThatLeavesEndsTheTaskAndTheRunBelow) {
  auto inner = std::make_shared<SignalFakeRunner>();
  inner->endless = true;
  workArtifactSignalRunner runner(inner);
  {
    // The stream lives in this inner block so that it is destroyed, with the endless run still
    // sending, before the flag is read.
    auto stream = runner.Run(base::Context(), "u", "t", agent::model::Message::User("生成一个网页"));
    ASSERT_TRUE(stream.has_value());
    ASSERT_EQ(stream->Recv()->Object(), "artifact");
    EXPECT_EQ(TextOf(*stream->Recv()), "one");
  }
  // Dropping the stream joins its task, which drops and joins the inner run.
  EXPECT_TRUE(inner->stopped->load());
}

TEST(WorkArtifactSignalRunner, TheRunsContextEndingStopsTheHandOff) {
  auto inner = std::make_shared<SignalFakeRunner>();
  inner->endless = true;
  workArtifactSignalRunner runner(inner);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto stream = runner.Run(ctx, "u", "t", agent::model::Message::User("export data.json"));
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(stream->Recv()->Object(), "artifact");
  cancel();
  // Whatever was handed off before the cancel, the stream then ends.
  std::size_t rest = stream->Collect().size();
  // One event may already be on its way when the cancel comes, so none or one is accepted; an
  // exact count would depend on timing.
  EXPECT_LE(rest, 1u);
  EXPECT_TRUE(inner->stopped->load());
}

TEST(WorkArtifactSignalRunner, AnInnerRunThatCannotStartIsTheError) {
  // The message used below does ask for a file, so this shows that the error is returned by Run
  // itself and not hidden behind a stream that opens with a start event.
  class Failing : public SignalFakeRunner {
   public:
    base::Result<EventStream> Run(const base::Context&, const std::string&, const std::string&, agent::model::Message,
                                  const std::vector<agent::runner::RunOption>&) override {
      return base::Err("session key requires app name, user id and session id");
    }
  };
  workArtifactSignalRunner runner(std::make_shared<Failing>());
  auto stream = runner.Run(base::Context(), "", "", agent::model::Message::User("write report.md"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "session key requires app name, user id and session id");
}

}  // namespace
}  // namespace brindell::service::work
