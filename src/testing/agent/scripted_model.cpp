/*
 * Keeps a queue of scripted turns and plays one per generation. The Then methods each append a
 * turn and return the model, so chained calls play in the order written; GenerateContent records
 * the request, takes the front turn and moves it into the stream's producer. One mutex guards the
 * queue and the requests, while the count of running producers is shared with the producers
 * themselves.
 */
#include "testing/agent/scripted_model.h"

namespace brindell::testkit {

am::ToolCall Call(std::string id, std::string name, std::string arguments) {
  return {.type = "function", .function = {.name = std::move(name), .arguments = std::move(arguments)}, .id = std::move(id)};
}

namespace {

am::Response Record(std::string object, bool partial) {
  am::Response r;
  r.id = "scripted-response";
  r.object = std::move(object);
  r.timestamp = std::chrono::system_clock::now();
  r.is_partial = partial;
  return r;
}

am::Response Piece(std::string text) {
  am::Response r = Record(std::string(am::kObjectChatCompletionChunk), true);
  am::Choice c;
  c.delta = am::Message::Assistant(std::move(text));
  r.choices.push_back(std::move(c));
  return r;
}

}  // namespace

ScriptedModel::ScriptedModel(std::string name) : name_(std::move(name)) {}

// An empty list is not a silent turn: GenerateContent treats it like a used-up script.
ScriptedModel& ScriptedModel::Then(std::vector<am::Response> records) {
  std::lock_guard lock(mu_);
  turns_.push_back({.records = std::move(records)});
  return *this;
}

ScriptedModel& ScriptedModel::ThenText(std::string text) {
  // The cut is by bytes: "hello" gives "he" and "llo", and "3" gives an empty first piece.
  std::size_t half = text.size() / 2;
  am::Response fin = Record(std::string(am::kObjectChatCompletion), false);
  fin.done = true;
  am::Choice c;
  c.message = am::Message::Assistant(text);
  c.finish_reason = "stop";
  fin.choices.push_back(std::move(c));
  return Then({Piece(text.substr(0, half)), Piece(text.substr(half)), fin});
}

ScriptedModel& ScriptedModel::ThenToolCalls(std::vector<am::ToolCall> calls, std::string text) {
  am::Response fin = Record(std::string(am::kObjectChatCompletion), false);
  am::Choice c;
  c.message = am::Message::Assistant(std::move(text));
  c.message.tool_calls = std::move(calls);
  c.finish_reason = "tool_calls";
  fin.choices.push_back(std::move(c));
  return Then({fin});
}

ScriptedModel& ScriptedModel::ThenError(std::string message, std::string type) {
  am::Response r = Record("", false);
  r.error = am::ResponseError{.message = std::move(message), .type = std::move(type)};
  r.done = true;
  return Then({r});
}

ScriptedModel& ScriptedModel::ThenEndless() {
  std::lock_guard lock(mu_);
  turns_.push_back({.endless = true});
  return *this;
}

base::Result<am::ResponseStream> ScriptedModel::GenerateContent(const base::Context& ctx, const am::Request& req) {
  Turn turn;
  {
    // Recording and taking under one lock keeps request i paired with turn i when generations run
    // at once.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (!turns_.empty()) {
      turn = std::move(turns_.front());
      turns_.pop_front();
    }
  }
  // An endless turn has no records either; the flag keeps it from being replaced here.
  if (!turn.endless && turn.records.empty()) {
    am::Response fin = Record(std::string(am::kObjectChatCompletion), false);
    fin.done = true;
    fin.choices.push_back({.message = am::Message::Assistant("(no script)")});
    turn.records.push_back(std::move(fin));
  }
  // The producer holds its own reference to the counter, so it can still count down after the
  // model is gone. Counting up before Start lets Running see the producer as soon as
  // GenerateContent returns.
  auto running = running_;
  ++*running;
  return am::ResponseStream::Start(ctx, 1, [turn = std::move(turn), running](const base::Context& ctx,
                                                                           am::ResponseStream::Sender& out) {
    if (turn.endless) {
      // Send turning false is the only way out of this loop.
      while (out.Send(ctx, Piece("more "))) {
      }
    } else {
      for (const auto& r : turn.records) {
        if (!out.Send(ctx, r)) break;
      }
    }
    --*running;
  });
}

std::vector<am::Request> ScriptedModel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace brindell::testkit
