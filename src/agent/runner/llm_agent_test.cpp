// The LLM agent's loop, run through a runner with a scripted model.
#include "agent/runner/test_util.h"

#include "testing/common/wait.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace brindell::agent::runner {
namespace {

using testkit::Call;
using testkit::ScriptedModel;

std::shared_ptr<Runner> RunnerFor(agent::LLMAgentConfig cfg, RunnerOptions options = {}) {
  // Tests may leave the name out; one that sets it keeps it.
  if (cfg.name.empty()) cfg.name = "assistant";
  return NewRunner("app", agent::NewLLMAgent(std::move(cfg)), std::move(options));
}

TEST(LLMAgentTest, ParallelCallsAnswerInOneToolResponseInCallOrder) {
  // "slow" finishes only after "fast" has started, so the calls must run at once.
  std::mutex mu;
  std::condition_variable cv;
  bool fast_started = false;
  auto slow = EchoTool("slow", [&](const base::Context&, const EchoArgs& a) -> base::Result<Json> {
    std::unique_lock lock(mu);
    // If the calls ran one by one, slow would go first, wait its ten seconds for a flag that
    // nobody sets, and return an error. The check on c1 below would then fail instead of the test
    // hanging.
    if (!cv.wait_for(lock, 10s, [&] { return fast_started; })) return base::Err("calls ran one after another");
    return Json("slow:" + a.text);
  });
  auto fast = EchoTool("fast", [&](const base::Context&, const EchoArgs& a) -> base::Result<Json> {
    {
      // The flag is set under the mutex that the waiting call holds when it reads it, so the
      // wake-up cannot slip in between its check and its sleep.
      std::lock_guard lock(mu);
      fast_started = true;
    }
    cv.notify_all();
    return Json{{"got", a.text}};
  });
  auto broken = EchoTool("broken", [](const base::Context&, const EchoArgs&) -> base::Result<Json> {
    return base::Err("disk full");
  });
  auto model = std::make_shared<ScriptedModel>();
  // Five calls in one turn cover the outcomes: two that work, a tool that does not exist, a tool
  // that fails, and an argument of the wrong type (a number for text). None of the failures may
  // end the run or disturb the other answers.
  model
      ->ThenToolCalls({Call("c1", "slow", R"({"text":"a"})"), Call("c2", "fast", R"({"text":"b"})"),
                       Call("c3", "nope", "{}"), Call("c4", "broken", R"({"text":"c"})"),
                       Call("c5", "fast", R"({"text":7})")})
      .ThenText("all done");
  auto runner = RunnerFor({.model = model, .tools = {slow, fast, broken}});

  auto evs = RunAll(*runner, "go", {agent::WithRequestID("req-1")});
  ASSERT_EQ(RunError(evs), "");
  auto responses = WithObject(evs, "tool.response");
  // One event holds all five answers, so a reader does not have to put several together.
  ASSERT_EQ(responses.size(), 1u);
  const auto& choices = responses[0].response->choices;
  ASSERT_EQ(choices.size(), 5u);
  // Results are JSON, so a plain string keeps its quotes, as in "slow:a" with quotes around it.
  // Errors go in as bare text. The last entry is left empty because its wording is checked
  // separately below.
  std::vector<std::pair<std::string, std::string>> want = {{"c1", R"("slow:a")"},
                                                           {"c2", R"({"got":"b"})"},
                                                           {"c3", R"(tool "nope" not found)"},
                                                           {"c4", "disk full"},
                                                           {"c5", ""}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(choices[i].message.role, "tool");
    EXPECT_EQ(choices[i].message.tool_id, want[i].first);
    if (!want[i].second.empty()) {
      EXPECT_EQ(choices[i].message.content, want[i].second) << i;
    }
  }
  EXPECT_EQ(choices[1].message.tool_name, "fast");
  EXPECT_NE(choices[4].message.content.find("text"), std::string::npos) << "a wrong argument type is reported";

  // The model sees its calls and then every result, in call order, and answers.
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& msgs = reqs[1].messages;
  ASSERT_GE(msgs.size(), 7u);
  // The request ends with one assistant message holding the five calls, followed by the five
  // results. Counted from the end, the calls are at 6, c1 is at 5 and c5 is last; with the user's
  // message that makes at least seven.
  EXPECT_EQ(msgs[msgs.size() - 6].tool_calls.size(), 5u);
  EXPECT_EQ(msgs[msgs.size() - 5].tool_id, "c1");
  EXPECT_EQ(msgs.back().tool_id, "c5");
  EXPECT_EQ(evs.back().Object(), "runner.completion");
  auto finals = WithObject(evs, "chat.completion");
  // The message that asks for the tools is a whole completion too, so the answer is the second
  // one.
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1].response->choices[0].message.content, "all done");

  // Every event carries the run's request id and invocation.
  for (const auto& e : evs) {
    EXPECT_EQ(e.request_id, "req-1") << e.Object();
    EXPECT_EQ(e.invocation_id, evs[0].invocation_id);
  }
}

TEST(LLMAgentTest, ATurnsCallsShareABoundedPoolOfThreads) {
  // Each call waits (a short while at most) for all the others to be running
  // too, so a thread per call shows as every call running at once.
  constexpr int kCalls = 2 * agent::kMaxConcurrentToolCalls;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  // Each call counts itself in, notes the highest count so far and wakes the others. Without a
  // limit all calls would gather here and peak would reach kCalls; with one, the condition cannot
  // come true, and each round of calls waits out its 200 ms.
  auto busy = EchoTool("busy", [&](const base::Context&, const EchoArgs& a) -> base::Result<Json> {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++running);
    cv.notify_all();
    // The result is ignored because running out of time is the normal end here. The wait takes the
    // lock again before it returns, so the decrement below is still guarded.
    cv.wait_for(lock, 200ms, [&] { return running == kCalls; });
    --running;
    return Json(a.text);
  });
  std::vector<model::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(Call("c" + std::to_string(i), "busy", Json{{"text", std::to_string(i)}}.dump()));
  }
  auto model = std::make_shared<ScriptedModel>();
  model->ThenToolCalls(calls).ThenText("done");
  auto runner = RunnerFor({.model = model, .tools = {busy}});

  auto evs = RunAll(*runner, "go");
  ASSERT_EQ(RunError(evs), "");
  EXPECT_LE(peak, agent::kMaxConcurrentToolCalls);
  // The upper bound alone would also hold for a pool that runs one call at a time; two at once
  // rules that out.
  EXPECT_GE(peak, 2) << "the calls still run side by side";
  auto responses = WithObject(evs, "tool.response");
  ASSERT_EQ(responses.size(), 1u);
  const auto& choices = responses[0].response->choices;
  ASSERT_EQ(choices.size(), static_cast<std::size_t>(kCalls));
  // Calls may finish in any order across the rounds, but the answers must line up with the order
  // in which the model asked.
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(choices[i].message.tool_id, "c" + std::to_string(i));
    EXPECT_EQ(choices[i].message.content, "\"" + std::to_string(i) + "\"");
  }
}

TEST(LLMAgentTest, ATurnOfToolsThatCloseTheirStepEndsTheLoop) {
  // A tool with skip_summarization says that its result is the end of the step, so the model need
  // not comment on it.
  auto draw = EchoTool(
      "draw", [](const base::Context&, const EchoArgs&) -> base::Result<Json> { return Json{{"url", "/i.png"}}; },
      {.skip_summarization = true});
  auto plain = EchoTool("plain", [](const base::Context&, const EchoArgs&) -> base::Result<Json> { return Json(1); });
  // One ordinary tool in the turn is enough to send the results back to the model; the loop ends
  // early only when each tool called closes its step.
  for (bool mixed : {false, true}) {
    auto model = std::make_shared<ScriptedModel>();
    std::vector<model::ToolCall> calls = {Call("c1", "draw", "{}")};
    if (mixed) calls.push_back(Call("c2", "plain", "{}"));
    model->ThenToolCalls(calls).ThenText("summary");
    auto runner = RunnerFor({.model = model, .tools = {draw, plain}});
    auto evs = RunAll(*runner, "draw a cat");
    // This guards the index size() - 2 below.
    ASSERT_GE(evs.size(), 2u);
    if (mixed) {
      EXPECT_EQ(model->Requests().size(), 2u) << "a turn with an ordinary tool goes back to the model";
    } else {
      EXPECT_EQ(model->Requests().size(), 1u);
      // With no further model call, the tool's response is the last event before the run's
      // completion, and the scripted "summary" goes unused.
      EXPECT_EQ(evs[evs.size() - 2].Object(), "tool.response");
    }
    EXPECT_EQ(evs.back().Object(), "runner.completion");
  }
}

TEST(LLMAgentTest, CapsOnToolIterationsAndModelCalls) {
  struct Case {
    std::string name;
    std::optional<int> max_tool_iterations;
    std::optional<int> max_llm_calls;
    std::size_t requests;          // model calls made
    std::vector<bool> with_tools;  // per request: tools offered
    std::string error;
  };
  // With 0 iterations the single request offers no tools, and the call that the model still makes
  // is not followed up. With 1, request 1 offers them and request 2 does not. With one model call
  // allowed, the tool runs, but the second request exceeds the limit and fails the run. With 0
  // model calls the run fails before any request is made.
  std::vector<Case> cases = {
      {"no tool iterations", 0, 1, 1, {false}, ""},
      {"one tool iteration", 1, std::nullopt, 2, {true, false}, ""},
      {"one model call", std::nullopt, 1, 1, {true}, "max LLM calls exceeded (1)"},
      {"no model calls", std::nullopt, 0, 0, {}, "max LLM calls exceeded (0)"},
  };
  auto echo = EchoTool("echo", [](const base::Context&, const EchoArgs& a) -> base::Result<Json> { return Json(a.text); });
  for (const auto& c : cases) {
    auto model = std::make_shared<ScriptedModel>();
    // The model asks for a tool twice, so a run without a working limit would go on to a third
    // request and fail the count.
    model->ThenToolCalls({Call("c1", "echo", "{}")}).ThenToolCalls({Call("c2", "echo", "{}")}).ThenText("end");
    auto runner = RunnerFor({.model = model,
                             .tools = {echo},
                             .max_llm_calls = c.max_llm_calls,
                             .max_tool_iterations = c.max_tool_iterations});
    auto evs = RunAll(*runner, "go");
    EXPECT_EQ(RunError(evs), c.error) << c.name;
    auto reqs = model->Requests();
    // The sizes must agree before the loop uses the same index for both lists.
    ASSERT_EQ(reqs.size(), c.requests) << c.name;
    for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(!reqs[i].tools.empty(), c.with_tools[i]) << c.name << i;
  }
}

TEST(LLMAgentTest, TheRunsModelWinsAndWithoutAnyTheRunFails) {
  auto agents_model = std::make_shared<ScriptedModel>("agent-model");
  auto runs_model = std::make_shared<ScriptedModel>("run-model");
  runs_model->ThenText("from the run's model");
  auto runner = RunnerFor({.model = agents_model});
  // A model given for one run replaces the agent's own, which must not be asked at all.
  auto evs = RunAll(*runner, "hi", {agent::WithModel(runs_model)});
  EXPECT_EQ(RunError(evs), "");
  EXPECT_EQ(runs_model->Requests().size(), 1u);
  EXPECT_TRUE(agents_model->Requests().empty());

  // Neither the agent nor the run has a model. The run still starts and reports the problem as its
  // last event.
  auto none = RunAll(*RunnerFor({}), "hi");
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.back().Object(), "error");
  EXPECT_EQ(RunError(none), "no model available for LLM call");
  EXPECT_EQ(none.back().response->error->type, "run_error");

  auto failing = std::make_shared<ScriptedModel>();
  // The error type given by the model must reach the caller unchanged, unlike the case above,
  // where the run's own failure is typed "run_error".
  failing->ThenError("model overloaded", "api_error");
  auto failed = RunAll(*RunnerFor({.model = failing}), "hi");
  EXPECT_EQ(RunError(failed), "model overloaded");
  EXPECT_EQ(failed.back().response->error->type, "api_error");
  EXPECT_EQ(WithObject(failed, "error").size(), 1u) << "a failure is reported once";
}

TEST(LLMAgentTest, RequestPlacesInstructionsContextMessagesHistoryAndTheUserMessage) {
  auto model = std::make_shared<ScriptedModel>();
  model->ThenText("hello").ThenText("again to you");
  auto sessions = session::NewInMemoryService();
  auto runner = RunnerFor(
      {.instruction = "Be brief.", .global_instruction = "You are Brindell.", .model = model},
      {.session_service = sessions});
  // The first run fills the session with "hi" and "hello", which are the history that the second
  // request must show.
  ASSERT_EQ(RunError(RunAll(*runner, "hi")), "");
  ASSERT_EQ(RunError(RunAll(*runner, "again",
                            {agent::WithGlobalInstruction("You are the run's persona."),
                             agent::WithInjectedContextMessages({model::Message::User("injected")}),
                             agent::WithLateContextMessages({model::Message::User("late")}),
                             agent::WithExtraFields({{"a", 1}}), agent::WithExtraFields({{"b", 2}})})),
            "");
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : reqs[1].messages) got.emplace_back(m.role, m.content);
  // The global instruction and the agent's own are joined by a blank line in one system message.
  // Injected messages go before the history; late ones go after it, just ahead of the new
  // question.
  std::vector<std::pair<std::string, std::string>> want = {
      {"system", "You are the run's persona.\n\nBe brief."},
      {"user", "injected"},
      {"user", "hi"},
      {"assistant", "hello"},
      {"user", "late"},
      {"user", "again"},
  };
  EXPECT_EQ(got, want);
  // The earlier request still has the agent's own global instruction, so the override belongs to
  // one run.
  EXPECT_EQ(reqs[0].messages[0].content, "You are Brindell.\n\nBe brief.");
  // Both extra-field options count: their objects are merged into one.
  EXPECT_EQ(reqs[1].extra_fields, (Json{{"a", 1}, {"b", 2}}));

  // Context messages are not stored; the user messages and whole answers are.
  auto s = *sessions->GetSession(base::Context(), {"app", "u1", "s1"});
  // The star above unwraps the call's result; what it yields can still be empty, since a session
  // that does not exist is not an error.
  ASSERT_TRUE(s);
  std::vector<std::string> stored;
  for (const auto& e : s->Events()) stored.push_back(e.response->choices.at(0).message.content);
  EXPECT_EQ(stored, (std::vector<std::string>{"hi", "hello", "again", "again to you"}));
}

// A question asked again (a regenerated answer) is stored once and shown to
// the model where it stands, without the answer it replaces; one that is
// not the session's newest is asked as any other message.
TEST(LLMAgentTest, AQuestionAskedAgainIsStoredOnceAndShownWithoutTheAnswerItReplaces) {
  struct Case {
    std::string name;
    std::string again;
    std::vector<std::pair<std::string, std::string>> shown;
    std::vector<std::string> stored;
  };
  // In the first case "second" is the newest question, so the request shows it once and leaves out
  // "answer 2", while the session keeps both answers one after the other. In the second case
  // "first" has an exchange after it, so it is added at the end like a new question, and nothing
  // is left out.
  const std::vector<Case> cases = {
      {"the newest question",
       "second",
       {{"user", "first"}, {"assistant", "answer 1"}, {"user", "second"}},
       {"first", "answer 1", "second", "answer 2", "answer 3"}},
      {"an older question",
       "first",
       {{"user", "first"}, {"assistant", "answer 1"}, {"user", "second"}, {"assistant", "answer 2"}, {"user", "first"}},
       {"first", "answer 1", "second", "answer 2", "first", "answer 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<ScriptedModel>();
    model->ThenText("answer 1").ThenText("answer 2").ThenText("answer 3");
    auto sessions = session::NewInMemoryService();
    auto runner = RunnerFor({.model = model}, {.session_service = sessions});
    ASSERT_EQ(RunError(RunAll(*runner, "first")), "");
    ASSERT_EQ(RunError(RunAll(*runner, "second")), "");
    // The first two runs are ordinary ones; only this run says that its question has been asked
    // before, and its request is the third.
    ASSERT_EQ(RunError(RunAll(*runner, c.again, {agent::WithReasked()})), "");
    auto reqs = model->Requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& m : reqs[2].messages) shown.emplace_back(m.role, m.content);
    EXPECT_EQ(shown, c.shown);
    auto s = *sessions->GetSession(base::Context(), {"app", "u1", "s1"});
    ASSERT_TRUE(s);
    std::vector<std::string> stored;
    for (const auto& e : s->Events()) stored.push_back(e.response->choices.at(0).message.content);
    EXPECT_EQ(stored, c.stored);
  }
}

TEST(LLMAgentTest, TheAppNameOptionKeysTheSession) {
  auto model = std::make_shared<ScriptedModel>();
  auto sessions = session::NewInMemoryService();
  auto runner = RunnerFor({.model = model}, {.session_service = sessions});
  // The runner was created for "app", but the option wins for this run, and the session is stored
  // under the other name alone.
  ASSERT_EQ(RunError(RunAll(*runner, "hi", {agent::WithAppName("Brindell")})), "");
  base::Context ctx;
  EXPECT_TRUE(*sessions->GetSession(ctx, {"Brindell", "u1", "s1"}));
  EXPECT_FALSE(*sessions->GetSession(ctx, {"app", "u1", "s1"}));
  auto [cctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  // An empty user id cannot form a session key, so Run itself refuses and there is no stream to
  // read an error from.
  auto refused = runner->Run(cctx, "", "s1", model::Message::User("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), session::ErrInvalidKey()));
}

TEST(LLMAgentTest, BeforeModelCallbacksEditARequestInOrderAndOneCanFailIt) {
  std::vector<std::string> order;
  agent::BeforeModelCallback edit = [&](const base::Context& ctx, model::Request& req) -> base::Status {
    order.push_back("edit");
    EXPECT_NE(agent::InvocationFromContext(ctx), nullptr);
    // The callback works on the request itself, so its changes go to the model without being
    // returned.
    req.generation_config.temperature = 0.2;
    req.messages.push_back(model::Message::User("added by a callback"));
    return base::Ok();
  };
  agent::BeforeModelCallback fail = [&](const base::Context&, model::Request& req) -> base::Status {
    order.push_back("fail");
    // This tells apart two failures: "saw no edit" would mean that the callbacks ran out of order
    // or on separate copies of the request.
    if (req.messages.back().content != "added by a callback") return base::Err("saw no edit");
    return base::Err("request refused by policy");
  };
  auto model = std::make_shared<ScriptedModel>();
  auto edited = RunAll(*RunnerFor({.model = model, .model_callbacks = {.before_model = {edit}}}), "hi");
  EXPECT_EQ(RunError(edited), "");
  ASSERT_EQ(model->Requests().size(), 1u);
  EXPECT_EQ(model->Requests()[0].generation_config.temperature, 0.2);
  EXPECT_EQ(model->Requests()[0].messages.back().content, "added by a callback");

  // The list is shared by both runs, so it is emptied to show the order of the second run alone.
  order.clear();
  auto failed = RunAll(*RunnerFor({.model = model, .model_callbacks = {.before_model = {edit, fail}}}), "hi");
  EXPECT_EQ(RunError(failed), "request refused by policy");
  EXPECT_EQ(order, (std::vector<std::string>{"edit", "fail"}));
  // The model is shared as well: the one request is from the first run, and the refused one has
  // added nothing.
  EXPECT_EQ(model->Requests().size(), 1u) << "a refused request never reaches the model";
}

TEST(LLMAgentTest, ToolResultMessagesHooksChainAndElseTheUsualMessageIsBuilt) {
  auto tool = [](std::string name) {
    // The name is captured by value because the tool's function is called long after this lambda
    // has returned.
    return EchoTool(name, [name](const base::Context&, const EchoArgs&) -> base::Result<Json> {
      return Json{{"host_ref", "host://" + name}};
    });
  };
  // Returning nullopt means that this hook has nothing to say about the tool. The agent then
  // builds its usual message, unless another hook in the chain answers.
  agent::ToolResultMessagesFunc earlier = [](const base::Context&, const agent::ToolResult& r)
      -> base::Result<std::optional<std::vector<model::Message>>> {
    if (r.call.function.name != "audio") return std::nullopt;
    return std::vector<model::Message>{{.role = "tool", .content = "heard", .tool_id = r.call.id, .tool_name = "audio"}};
  };
  // The newer hook holds the earlier one and hands on each tool it does not handle. Leaving out
  // that call would silently switch off the earlier hook.
  agent::ToolResultMessagesFunc view = [earlier](const base::Context& ctx, const agent::ToolResult& r)
      -> base::Result<std::optional<std::vector<model::Message>>> {
    if (r.call.function.name != "view_image") return earlier(ctx, r);
    // A hook that writes its own message must copy the call's id into it, or the model could not
    // match the result to its call.
    model::Message m{.role = "tool", .content = r.result.dump(), .tool_id = r.call.id, .tool_name = "view_image"};
    m.content_parts = {model::ContentPart::Text("The requested image is loaded below."),
                       model::ContentPart::OfImage({.url = r.result["host_ref"], .detail = "auto"})};
    return std::vector<model::Message>{m};
  };
  auto model = std::make_shared<ScriptedModel>();
  // The three tools take the three paths: view_image is handled by the newer hook, audio by the
  // earlier one through the chain, and plain by neither.
  model->ThenToolCalls({Call("c1", "view_image", "{}"), Call("c2", "audio", "{}"), Call("c3", "plain", "{}")})
      .ThenText("seen");
  auto runner = RunnerFor({.model = model,
                           .tools = {tool("view_image"), tool("audio"), tool("plain")},
                           .tool_callbacks = {.tool_result_messages = view}});
  auto evs = RunAll(*runner, "look");
  ASSERT_EQ(RunError(evs), "");
  auto responses = WithObject(evs, "tool.response");
  ASSERT_EQ(responses.size(), 1u);
  const auto& choices = responses[0].response->choices;
  ASSERT_EQ(choices.size(), 3u);
  // The size is checked first because the next line reads the second part.
  ASSERT_EQ(choices[0].message.content_parts.size(), 2u);
  EXPECT_EQ(choices[0].message.content_parts[1].image->url, "host://view_image");
  EXPECT_EQ(choices[1].message.content, "heard");
  EXPECT_EQ(choices[2].message.content, R"({"host_ref":"host://plain"})");
  EXPECT_EQ(choices[2].message.tool_name, "plain");
  const auto sent = model->Requests().at(1).messages;
  // The request ends with the three tool results, so the first of them, for view_image, is third
  // from the end.
  EXPECT_EQ(sent[sent.size() - 3].content_parts.size(), 2u) << "the model gets the hook's message";
}

TEST(LLMAgentTest, RunOptionsAndCallbacksShapeWhatTheModelIsShown) {
  auto tool = [](std::string name) {
    return EchoTool(name, [](const base::Context&, const EchoArgs&) -> base::Result<Json> { return Json(); });
  };
  auto names = [](const model::Request& req) {
    std::vector<std::string> out;
    // The names come out in the order in which the request holds its tools; the lists expected
    // below are alphabetical, not in the order of the configuration.
    for (const auto& [name, t] : req.tools) out.push_back(name);
    return out;
  };
  auto model = std::make_shared<ScriptedModel>();
  // "fetch" is both among the agent's own tools and in the set, yet it must be offered once. The
  // timeline filter limits the history to the current request.
  auto sub = agent::NewLLMAgent({.name = "chat",
                                 .instruction = "Chat.",
                                 .model = model,
                                 .tools = {tool("search"), tool("fetch")},
                                 .tool_sets = {tool::NewStaticToolSet("kit", {tool("fetch"), tool("draw")})},
                                 .timeline_filter = "request"});
  int before_agent_calls = 0;
  auto root = agent::NewLLMAgent({.name = "router",
                                  .model = model,
                                  .before_agent = {[&](const base::Context& ctx, agent::Invocation& inv) -> base::Status {
                                    ++before_agent_calls;
                                    // The context and the argument must be the very same
                                    // invocation, not two copies of it.
                                    EXPECT_EQ(agent::InvocationFromContext(ctx).get(), &inv);
                                    if (inv.user_message.content == "forbidden") return base::Err("not allowed here");
                                    return base::Ok();
                                  }},
                                  .sub_agents = {sub}});
  auto runner = NewRunner("Brindell", root);

  // The sub-agent by name: agent tools first, then the set's, one per name.
  ASSERT_EQ(RunError(RunAll(*runner, "first", {agent::WithAgentName("chat"), agent::WithRequestID("r1")})), "");
  // Four tools were configured, but the two named "fetch" count as one.
  EXPECT_EQ(names(model->Requests().back()), (std::vector<std::string>{"draw", "fetch", "search"}));
  EXPECT_EQ(model->Requests().back().messages[0].content, "Chat.");

  // A tool filter, and a surface patch for the node's address; the timeline
  // filter keeps the earlier request out of the prompt.
  ASSERT_EQ(RunError(RunAll(*runner, "second",
                            {agent::WithAgentName("chat"), agent::WithRequestID("r2"),
                             agent::WithToolFilter([](const base::Context&, const tool::Tool& t) {
                               // Returning false hides the tool for this run; "search" is back
                               // once the option is gone.
                               return t.Declaration().name != "search";
                             }),
                             agent::WithSurfacePatch("Brindell/chat", {.instruction = "Patched."}),
                             agent::WithSurfacePatch("chat", {})})),
            "");
  // The patch is found by the agent's full path. The second patch, under the bare name, is empty
  // and must not undo the first one's instruction. The request is copied because later runs add to
  // the list.
  const model::Request second = model->Requests().back();
  EXPECT_EQ(names(second), (std::vector<std::string>{"draw", "fetch"}));
  // Just the instruction and the new question: "first" and its answer belong to an earlier request
  // and are filtered out.
  ASSERT_EQ(second.messages.size(), 2u);
  EXPECT_EQ(second.messages[0].content, "Patched.");
  EXPECT_EQ(second.messages[1].content, "second");
  ASSERT_EQ(RunError(RunAll(*runner, "third",
                            {agent::WithAgentName("chat"),
                             agent::WithSurfacePatch("chat", {.tools = std::vector<std::shared_ptr<tool::Tool>>{
                                                                  tool("only")}})})),
            "");
  // A patch with tools replaces everything on offer, the agent's own tools as well as those of its
  // set.
  EXPECT_EQ(names(model->Requests().back()), (std::vector<std::string>{"only"}));

  // The root's before-agent callback sees the invocation, and its error ends the run.
  EXPECT_EQ(RunError(RunAll(*runner, "hello")), "");
  std::size_t asked = model->Requests().size();
  // The callback's error ends the run before the model is asked, which is why the number of
  // requests must not change.
  EXPECT_EQ(RunError(RunAll(*runner, "forbidden")), "not allowed here");
  EXPECT_EQ(model->Requests().size(), asked);
  // Two, for "hello" and "forbidden". The three runs that named the sub-agent went straight to it
  // and did not pass through the root's callback.
  EXPECT_EQ(before_agent_calls, 2);

  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto unknown = runner->Run(ctx, "u1", "s1", model::Message::User("x"), {agent::WithAgentName("nobody")});
  // An unknown agent name is refused by Run itself, before there are any events.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(agent "nobody" not found)");
}

TEST(RunnerTest, CloseEndsTheLiveRunsBeforeItReturns) {
  auto model = std::make_shared<ScriptedModel>();
  model->ThenEndless();
  auto runner = RunnerFor({.model = model});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto stream = runner->Run(ctx, "u1", "s1", model::Message::User("go"));
  ASSERT_TRUE(stream) << stream.error().message();
  // Having received an event proves that the run is under way, so Close has a live run to end and
  // is not called before it has begun.
  ASSERT_TRUE(stream->Recv(ctx));
  ASSERT_EQ(model->Running(), 1);

  // Close runs on another thread so that the wait for it can have a limit.
  auto closed = std::async(std::launch::async, [&] { return runner->Close(); });
  ASSERT_EQ(closed.wait_for(kTestDeadline), std::future_status::ready) << "Close waits for a run it did not end";
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(model->Running(), 0) << "a run outlived Close";
  // The reader drains what was queued and reaches the end of the stream.
  (void)stream->Collect(ctx);
  // Collect returns at the end of the stream or when the context ends. The context still being
  // live shows that it was the stream.
  EXPECT_FALSE(ctx.Done()) << "the stream did not end";

  auto after = runner->Run(ctx, "u1", "s1", model::Message::User("again"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "runner is closed");
  EXPECT_TRUE(runner->Close()) << "closing twice is harmless";
}

TEST(LLMAgentTest, AReaderThatAbandonsTheStreamLeavesNoProducerRunning) {
  // A model that streams without end, and a tool that waits for the run to end.
  auto endless = std::make_shared<ScriptedModel>();
  endless->ThenEndless();
  // These are atomic because the tool sets them on a different thread from the one that reads
  // them.
  std::atomic<bool> tool_started{false};
  std::atomic<bool> tool_saw_end{false};
  auto waiting = EchoTool("wait", [&](const base::Context& ctx, const EchoArgs&) -> base::Result<Json> {
    tool_started = true;
    // The wait returns true when the context ends before the 30 seconds are over, so the flag
    // records that the run's end reached the tool.
    if (ctx.WaitFor(30s)) tool_saw_end = true;
    return Json();
  });
  auto in_tool = std::make_shared<ScriptedModel>();
  in_tool->ThenToolCalls({Call("c1", "wait", "{}")});

  // The first pass gives up in the middle of an endless answer, after three events; the second
  // gives up after one event, while a tool is running.
  for (auto& [m, reads] : std::vector<std::pair<std::shared_ptr<ScriptedModel>, int>>{{endless, 3}, {in_tool, 1}}) {
    auto runner = RunnerFor({.model = m, .tools = {waiting}});
    auto dropped = std::async(std::launch::async, [&, m = m, reads = reads] {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
      auto stream = runner->Run(ctx, "u1", "s1", model::Message::User("go"));
      ASSERT_TRUE(stream);
      for (int i = 0; i < reads; ++i) ASSERT_TRUE(stream->Recv(ctx));
      // The stream may only be dropped once the tool has started. Dropped earlier, the run could
      // end before the tool was called, and the flag checked at the end would stay false.
      if (m == in_tool) {
        ASSERT_TRUE(testkit::Eventually([&] { return tool_started.load(); }));
      }
    });  // the stream goes with the reader
    ASSERT_EQ(dropped.wait_for(kTestDeadline), std::future_status::ready);
    // This is checked without polling: by the time the stream has been destroyed, the model must
    // have stopped.
    EXPECT_EQ(m->Running(), 0);
  }
  EXPECT_TRUE(tool_saw_end.load());
}

std::vector<std::string> Objects(const std::vector<event::Event>& evs) {
  std::vector<std::string> out;
  // Author, kind and partial mark are enough to compare two runs; ids are left out because they
  // differ from run to run.
  for (const auto& e : evs) out.push_back(e.author + ":" + e.Object() + (e.IsPartial() ? ":partial" : ""));
  return out;
}

TEST(RunnerTest, ARunInlineHandsTheEventsOfAStreamedRunOnTheCallersThread) {
  auto echo = EchoTool("echo", [](const base::Context&, const EchoArgs& a) -> base::Result<Json> { return Json(a.text); });
  // Each run needs a model of its own, because the scripted replies are used up as they are given.
  auto script = [] {
    auto m = std::make_shared<ScriptedModel>();
    m->ThenToolCalls({Call("c1", "echo", R"({"text":"a"})")}).ThenText("done");
    return m;
  };
  auto streamed = RunAll(*RunnerFor({.model = script(), .tools = {echo}}), "go");

  auto model = script();
  auto runner = RunnerFor({.model = model, .tools = {echo}});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  std::vector<event::Event> handed;
  auto st = runner->RunInline(ctx, "u1", "s1", model::Message::User("go"), [&](event::Event ev) {
    // Once true, this stays true, so a single event handed over on another thread is enough to
    // fail the check.
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    handed.push_back(std::move(ev));
    // Returning true asks for the next event; the test below shows what false does.
    return true;
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(Objects(handed), Objects(streamed));
  ASSERT_FALSE(handed.empty());
  EXPECT_EQ(handed.back().Object(), "runner.completion");
  // One request for the tool call and one for the answer: the inline run goes through the whole
  // loop.
  EXPECT_EQ(model->Requests().size(), 2u);
}

TEST(RunnerTest, AnInlineRunStopsAtTheFirstEventItsHandlerRefuses) {
  auto model = std::make_shared<ScriptedModel>();
  model->ThenEndless();
  auto runner = RunnerFor({.model = model});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  int handed = 0;
  // The handler accepts events 1 and 2 and refuses the third, since 3 < 3 is false. The count
  // therefore stays at 3 only if nothing is handed over after the refusal.
  auto st = runner->RunInline(ctx, "u1", "s1", model::Message::User("go"), [&](event::Event) { return ++handed < 3; });
  // Stopping at the handler's wish is a normal end and not an error.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(handed, 3) << "events went on after the handler refused one";
  EXPECT_EQ(model->Running(), 0) << "the model's answer outlived the run";
  // The context must still be live, which shows that the refusal ended the run and not the
  // deadline.
  EXPECT_FALSE(ctx.Done());

  ASSERT_TRUE(runner->Close());
  handed = 0;
  // The comma counts the event and then returns true, so this handler would accept whatever it was
  // given; the zero below means that it was not called at all.
  auto after = runner->RunInline(ctx, "u1", "s1", model::Message::User("again"), [&](event::Event) { return ++handed, true; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "runner is closed");
  EXPECT_EQ(handed, 0);
}

}  // namespace
}  // namespace brindell::agent::runner
