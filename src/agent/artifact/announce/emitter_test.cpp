/*
 * Runs EmitArtifactStart inside real one-node graphs and checks the events that reach a collecting
 * sink. RunGraph supplies the setting: a before-node callback puts the node's emitter on the
 * invocation, then the node calls the test's body, which announces an artifact. Other tests skip
 * the graph and set the state entry by hand to provoke each lookup error, or keep an emitter past
 * the end of its run to make the emission itself fail.
 */
#include "agent/artifact/announce/emitter.h"

#include "agent/agent/invocation.h"
#include "agent/graph/graph.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::agent::artifact::announce {
namespace {

using agent::Invocation;
using graph::State;

// A sink that accepts every event and keeps it in arrival order. Artifacts() filters by object, so
// other events of a graph run do not disturb the counts in the tests, and it returns copies that
// can be read without the lock.
class Collect : public agent::EventSink {
 public:
  bool Emit(const base::Context&, event::Event ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
    return true;
  }
  // The events of object "artifact".
  std::vector<event::Event> Artifacts() const {
    std::lock_guard lock(mu_);
    std::vector<event::Event> out;
    for (const auto& ev : events_) {
      if (ev.Object() == kObjectArtifact) out.push_back(ev);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<event::Event> events_;
};

// Runs a one-node graph whose callback stores the node's emitter on the run's
// invocation, as the agent graphs do, and whose node calls body.
base::Status RunGraph(const std::shared_ptr<Invocation>& inv, Collect& out,
                      std::function<base::Status(const base::Context&)> body) {
  graph::StateGraph g;
  // The body's status is carried out through this variable because the node itself reports success
  // either way. A failed announcement therefore comes back as RunGraph's own result and not as a
  // failed graph run.
  base::Status result = base::Ok();
  g.AddNode("step",
            [&](const base::Context& ctx, const State& s) -> base::Result<State> {
              result = body(ctx);
              return s;
            })
      .AddEdge("step", "__end__")
      .SetEntryPoint("step")
      .AddBeforeNodeCallback([](const base::Context& ctx, const graph::NodeInfo&,
                                State& state) -> base::Result<std::optional<State>> {
        // This is the invocation that WithInvocation puts into the context below, so the emitter
        // lands where EmitArtifactStart will look for it.
        if (auto at = agent::InvocationFromContext(ctx)) {
          at->SetState(std::string(kEventEmitterStateKey), graph::EventEmitterFor(ctx, state));
        }
        return std::nullopt;
      });
  auto compiled = g.Compile();
  if (!compiled) return tl::unexpected(compiled.error());
  graph::RunEnv env{.author = "graph", .invocation = inv, .out = &out};
  // The invocation is passed both in env and in the context; the callback and the code under test
  // read it from the context.
  auto ran = (*compiled)->Run(agent::WithInvocation(base::Context(), inv), State::object(), env);
  // A failed run is reported ahead of result, which would still be Ok if the node had never been
  // reached.
  if (!ran) return tl::unexpected(ran.error());
  return result;
}

// The fixed request id and branch give the tests known values to find again on the stamped event.
std::shared_ptr<Invocation> NewInvocation(std::string id) {
  auto inv = std::make_shared<Invocation>();
  inv->id = std::move(id);
  inv->request_id = "req-1";
  inv->branch = "image_gen";
  return inv;
}

TEST(EmitArtifactStartTest, TheImageAgentsAnnouncement) {
  auto inv = NewInvocation("inv-1");
  Collect out;
  EventEmitter emitter;
  auto st = RunGraph(inv, out, [&](const base::Context& ctx) { return emitter.EmitArtifactStart(ctx, "AI Image", "png", false); });
  ASSERT_TRUE(st) << st.error().message();
  auto evs = out.Artifacts();
  // ASSERT and not EXPECT, since evs[0] below needs an element.
  ASSERT_EQ(evs.size(), 1u);
  const auto& ev = evs[0];
  // The event is created with an empty author, and the "graph" author of the RunEnv does not
  // appear on it.
  EXPECT_EQ(ev.author, "");
  EXPECT_EQ(ev.invocation_id, "inv-1");
  EXPECT_EQ(ev.request_id, "req-1");
  EXPECT_EQ(ev.branch, "image_gen");
  std::map<std::string, std::string> want = {
      {"artifact", R"({"url":"","name":"AI Image","width":0,"height":0,"created_at":0,"type":"png","duration":0})"},
      {"status", "start"},
      {"artifact_type", "image"},
      {"artifact_stream", "false"},
  };
  // Comparing the whole map also fails on an entry that should not be there.
  EXPECT_EQ(ev.state_delta, want);
  EXPECT_EQ(emitter.name(), "AI Image");
  EXPECT_EQ(emitter.artifact_type(), "image");
  EXPECT_EQ(emitter.extension(), "png");
}

TEST(EmitArtifactStartTest, PayloadByKindAndTheParentsEmitterForASubAgent) {
  struct Case {
    std::string name, extension;
    bool stream;
    std::string artifact, kind;
  };
  // "PNG" misses the image list because of its case, so it gets kind "other" and a null payload.
  // The code record has no name field, which is why "main.go" does not show up in its JSON.
  std::vector<Case> cases = {
      {"song", "mp3", true, "null", "audio"},
      {"clip", "mp4", false, "null", "video"},
      {"blob", "PNG", false, "null", "other"},
      {"main.go", "go", true, R"({"code":"","language":"go"})", "code"},
      {"report", "pdf", false,
       R"({"content":"","url":"","name":"report","size":0,"created_at":0,"type":"pdf"})", "document"},
  };
  for (const auto& c : cases) {
    auto parent = NewInvocation("graph-inv");
    Collect out;
    std::string sub_id;
    auto st = RunGraph(parent, out, [&](const base::Context& ctx) {
      // A sub-agent's invocation has no emitter of its own.
      auto sub = agent::NewSubInvocation(parent, "worker", "step");
      // Copied out because sub goes away when the lambda returns, while the checks run after the
      // graph.
      sub_id = sub->id;
      // The sub-invocation takes the place of the parent in the context. Its own lookup finds
      // nothing, so the emitter comes from the parent, where the callback stored it.
      return EventEmitter().EmitArtifactStart(agent::WithInvocation(ctx, sub), c.name, c.extension, c.stream);
    });
    ASSERT_TRUE(st) << c.extension << ": " << st.error().message();
    auto evs = out.Artifacts();
    ASSERT_EQ(evs.size(), 1u) << c.extension;
    // Borrowing the parent's emitter must not change whose event it is: the id is the sub-agent's,
    // and the parent appears only as parent_invocation_id.
    EXPECT_EQ(evs[0].invocation_id, sub_id) << c.extension;
    EXPECT_EQ(evs[0].parent_invocation_id, "graph-inv") << c.extension;
    EXPECT_EQ(evs[0].state_delta.at("artifact"), c.artifact) << c.extension;
    EXPECT_EQ(evs[0].state_delta.at("artifact_type"), c.kind) << c.extension;
    EXPECT_EQ(evs[0].state_delta.at("artifact_stream"), c.stream ? "true" : "false") << c.extension;
  }
}

TEST(EmitArtifactStartTest, WithoutAUsableEmitterNothingIsEmitted) {
  EventEmitter emitter;
  // A plain context carries no invocation, so the call stops at its first lookup.
  auto st = emitter.EmitArtifactStart(base::Context(), "AI Image", "png", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invocation does not exist");
  EXPECT_EQ(emitter.name(), "") << "nothing is recorded before the emitter is found";

  struct Case {
    std::string label;
    std::function<void(Invocation& own, Invocation& parent)> setup;
    std::string error;
  };
  // The null case covers both forms of null, a typed empty shared_ptr and a bare nullptr, which
  // StoredEmitter handles in separate branches. In the own-entry case the number 42 is an error at
  // once, without asking the parent; in the last case the own entry is absent, so the parent's
  // string is reached and reported.
  std::vector<Case> cases = {
      {"neither has one", [](Invocation&, Invocation&) {}, "event emitter is unavailable"},
      {"null entries",
       [](Invocation& own, Invocation& parent) {
         own.SetState("eventEmitter", std::shared_ptr<graph::EventEmitter>());
         parent.SetState("eventEmitter", nullptr);
       },
       "event emitter is unavailable"},
      {"own entry of another type", [](Invocation& own, Invocation&) { own.SetState("eventEmitter", 42); },
       R"("eventEmitter" is not a graph event emitter)"},
      {"parent entry of another type",
       [](Invocation&, Invocation& parent) { parent.SetState("eventEmitter", std::string("emitter")); },
       R"("eventEmitter" is not a graph event emitter)"},
  };
  for (const auto& c : cases) {
    auto parent = NewInvocation("parent");
    auto own = agent::NewSubInvocation(parent, "worker", "step");
    c.setup(*own, *parent);
    auto got = EventEmitter().EmitArtifactStart(agent::WithInvocation(base::Context(), own), "x", "png", false);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().message(), c.error) << c.label;
  }
}

TEST(EmitArtifactStartTest, AFailedEmissionIsReturnedAndTheAnnouncementKept) {
  // An emitter of a run that has ended refuses events.
  auto graph_inv = NewInvocation("old-run");
  Collect out;
  std::shared_ptr<graph::EventEmitter> stale;
  ASSERT_TRUE(RunGraph(graph_inv, out, [&](const base::Context& ctx) {
    // The shared pointer keeps the emitter object alive after RunGraph returns, though the run it
    // belongs to is over.
    stale = graph::EventEmitterFor(ctx, State::object());
    return base::Ok();
  }));
  // A null here would fail in the lookup, and the test would no longer exercise a refused
  // emission.
  ASSERT_NE(stale, nullptr);
  auto inv = NewInvocation("inv");
  // With a valid entry of its own, inv passes the lookup, so the failure below can only come from
  // Emit.
  inv->SetState("eventEmitter", stale);
  EventEmitter emitter;
  auto st = emitter.EmitArtifactStart(agent::WithInvocation(base::Context(), inv), "notes", "md", true);
  ASSERT_FALSE(st);
  // The members are set before Emit is called, so they describe this attempt although it failed;
  // "md" is in the document list.
  EXPECT_EQ(emitter.name(), "notes");
  EXPECT_EQ(emitter.artifact_type(), "document");
  EXPECT_EQ(emitter.extension(), "md");
}

}  // namespace
}  // namespace brindell::agent::artifact::announce
