// The streamed form of a gateway run: the run goes on a task of its own
// that holds its session's lane and relays what the runner reports as
// stream events, through a small queue the reader drains.
#include "service/work/gateway/stream.h"

#include <chrono>

#include "agent/event/codec.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/work/gateway/progress.h"

namespace brindell::service::work::gateway {

namespace am = agent::model;
using gwproto::StreamEvent;

namespace {

std::string contextErrMessage(const base::Context& ctx) {
  auto err = ctx.Err();
  if (!err) return "stream canceled";
  return err.error().message();
}

std::string firstMessageText(const am::Response& r) {
  return r.choices.empty() ? "" : r.choices.front().message.content;
}

std::string thoughtDeltaText(const am::Response& r) {
  std::string out;
  for (const auto& c : r.choices) out += c.delta.reasoning_content;
  return out;
}

}  // namespace

bool writeSSEEvent(net::ResponseWriter& w, const StreamEvent& ev) {
  // Encoding never fails: invalid UTF-8 goes out as U+FFFD.
  if (!w.Write(gwproto::EncodeEvent(ev))) return false;
  return static_cast<bool>(w.Flush());
}

StreamResult Server::StreamMessage(const base::Context& ctx, const gwproto::MessageRequest& req) {
  return StreamMessageWithOptions(ctx, std::nullopt, req);
}

StreamResult Server::StreamMessageWithOptions(const base::Context& parent,
                                              const std::optional<gwproto::MessageStreamOptions>& streamOptions,
                                              const gwproto::MessageRequest& req) {
  auto [trace, ownTrace] = openTrace(parent, req);
  base::Context ctx = ownTrace ? debugrecorder::WithTrace(parent, trace) : parent;
  recordRequest(trace, req);

  auto prep = prepareMessageRun(ctx, req, streamOptions);
  if (!prep.run) {
    const auto& early = prep.early;
    if (ownTrace) {
      (void)trace->Close({.Status = early.response.Ignored ? "ignored" : "error",
                          .Error = early.response.Error ? early.response.Error->Message : ""});
    }
    if (!early.response.Ignored) return {.error = early.response.Error, .status = early.status};
    auto q = std::make_shared<StreamQueue>(2);
    q->TrySend(StreamEvent{.Type = std::string(gwproto::kEventRunIgnored), .Ignored = true});
    q->TrySend(StreamEvent{.Type = std::string(gwproto::kEventRunCompleted)});
    q->Close();
    return {.events = q};
  }

  auto q = std::make_shared<StreamQueue>(kStreamQueue);
  auto spawned = streams_.Spawn([this, q, ctx, trace = ownTrace ? trace : nullptr, run = std::move(*prep.run)] {
    const auto started = std::chrono::steady_clock::now();
    auto end = lanes_.withLane(run.sessionID, [&] { return streamLocked(ctx, run, *q); });
    q->Close();
    if (trace) {
      (void)trace->Close({.Status = end.first, .Duration = std::chrono::steady_clock::now() - started,
                          .Error = end.second});
    }
  });
  if (!spawned) {
    if (ownTrace) (void)trace->Close({.Status = "error", .Error = spawned.error().message()});
    return {.error = gwproto::APIError{.Type = std::string(gwproto::kErrorInternal),
                                       .Message = spawned.error().message()},
            .status = 500};
  }
  return {.events = q};
}

std::pair<std::string, std::string> Server::streamLocked(base::Context ctx, const preparedMessageRun& run,
                                                         StreamQueue& out) {
  using outcome = std::pair<std::string, std::string>;
  auto trace = debugrecorder::TraceFromContext(ctx);
  // Every send gives up when the run's context ends or the reader is gone.
  auto send = [&](StreamEvent ev) {
    ev.SessionID = run.sessionID;
    return out.Send(ctx, std::move(ev));
  };
  auto lost = [&]() -> outcome { return {"error", contextErrMessage(ctx)}; };
  // A failed run ends with its own text whether or not its event got out.
  auto runError = [&](std::string requestID, std::string type, std::string message) -> outcome {
    StreamEvent ev{.Type = std::string(gwproto::kEventRunError), .RequestID = std::move(requestID)};
    ev.Error = gwproto::APIError{.Type = std::move(type), .Message = message};
    (void)send(std::move(ev));
    return {"error", std::move(message)};
  };

  progressUpdate lastNote;
  std::chrono::steady_clock::time_point progressStart;
  // False only when the note could not be sent; an empty or repeated note is no failure.
  auto sendProgress = [&](const progressUpdate& note, std::chrono::steady_clock::time_point at) {
    if (note.stage.empty() || note == lastNote) return true;
    lastNote = note;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - progressStart);
    return send(StreamEvent{.Type = std::string(gwproto::kEventRunProgress),
                            .RequestID = run.requestID,
                            .Stage = note.stage,
                            .Summary = note.summary,
                            .ToolName = note.toolName,
                            .ToolDetail = note.toolDetail,
                            .ToolCallID = note.toolCallID,
                            .ToolStatus = note.toolStatus,
                            .ElapsedMS = elapsed.count()});
  };

  if (trace) {
    (void)trace->Record("gateway.run.start", base::OrderedJson{{"user_id", run.userID},
                                                               {"session_id", run.sessionID},
                                                               {"request_id", run.requestID},
                                                               {"stream", true}});
  }
  if (!send(StreamEvent{.Type = std::string(gwproto::kEventRunStarted), .RequestID = run.requestID})) return lost();
  // The first note is the moment timing starts.
  progressStart = std::chrono::steady_clock::now();
  if (!sendProgress({.stage = std::string(gwproto::kStagePreparing), .summary = "Preparing request"}, progressStart)) {
    return lost();
  }

  auto resolved = resolveRunOptions(ctx, run);
  if (!resolved) return runError(run.requestID, std::string(gwproto::kErrorInternal), resolved.error().message());
  ctx = resolved->ctx;
  recordProfile(ctx, trace);
  auto stream = runner_->Run(ctx, run.userID, run.sessionID, run.userMsg, resolved->options);
  if (!stream) return runError(run.requestID, std::string(gwproto::kErrorInternal), stream.error().message());

  replyAccumulator acc;
  bool textStarted = false, thoughtPending = false;
  std::string lastPublic, lastThought;
  auto requestID = [&] {
    auto id = base::TrimmedCopy(acc.requestID());
    return id.empty() ? run.requestID : id;
  };
  auto sendText = [&](std::string_view type, std::string text, bool asReply) {
    StreamEvent ev{.Type = std::string(type), .RequestID = requestID()};
    (asReply ? ev.Reply : ev.Delta) = std::move(text);
    return send(std::move(ev));
  };
  const bool progressAfterText = run.streamOptions && run.streamOptions->ProgressAfterTextDelta;

  while (auto ev = stream->Recv(ctx)) {
    if (trace) (void)trace->Record("runner.event", base::OrderedJson(agent::event::EventToJSON(*ev)));
    if (auto note = progressUpdateFromRunnerEvent(*ev); note && (!textStarted || progressAfterText)) {
      if (!sendProgress(*note, std::chrono::steady_clock::now())) return lost();
    }
    if (ev->response && ev->response->error) {
      auto id = base::TrimmedCopy(ev->request_id);
      auto type = base::TrimmedCopy(ev->response->error->type);
      return runError(id.empty() ? run.requestID : id, type.empty() ? std::string(gwproto::kErrorInternal) : type,
                      ev->response->error->message);
    }
    acc.add(*ev);
    if (!ev->response) continue;
    const auto& r = *ev->response;
    const bool chunk = r.object == am::kObjectChatCompletionChunk;
    const bool whole = r.object == am::kObjectChatCompletion;
    const bool isPublic = responseHasPublicContent(r);

    if (chunk && isPublic) {
      auto text = deltaText(r);
      if (text.empty()) text = firstMessageText(r);
      if (!text.empty() && !sendText(gwproto::kEventPublicDelta, text, false)) return lost();
    }
    if (whole && isPublic) {
      auto text = firstMessageText(r);
      if (!text.empty() && text != lastPublic) {
        if (!sendText(gwproto::kEventPublicCompleted, text, true)) return lost();
        lastPublic = text;
      }
    }
    if (chunk) {
      auto thought = thoughtDeltaText(r);
      if (!thought.empty()) {
        if (!send(StreamEvent{.Type = std::string(gwproto::kEventThoughtDelta), .Delta = thought})) return lost();
        thoughtPending = true;
      }
    }
    // The runner's closing record repeats the last reasoning; it is news only when pieces came since.
    const bool closing = r.object == agent::event::kObjectRunnerCompletion && r.done;
    if ((whole || closing) && !r.choices.empty()) {
      const auto& thought = r.choices.front().message.reasoning_content;
      if (!thought.empty() && (whole || thoughtPending || thought != lastThought)) {
        if (!sendText(gwproto::kEventThoughtCompleted, thought, true)) return lost();
        lastThought = thought;
        thoughtPending = false;
      }
    }
    std::string text;
    if (chunk && !isPublic) text = deltaText(r);
    if (whole && !isPublic && !textStarted) text = firstMessageText(r);
    if (!text.empty()) {
      if (!sendText(gwproto::kEventMessageDelta, text, false)) return lost();
      textStarted = true;
    }
  }
  if (ctx.Done()) return lost();

  const auto id = requestID();
  if (canceled_.take(id)) {
    if (!send(StreamEvent{.Type = std::string(gwproto::kEventRunCanceled), .RequestID = id})) return lost();
    return {"canceled", "request canceled"};
  }
  auto reply = base::TrimmedCopy(acc.reply());
  if (reply.empty()) reply = kEmptyReplyFallback;
  if (!send(StreamEvent{.Type = std::string(gwproto::kEventMessageCompleted), .RequestID = id, .Reply = reply,
                        .Usage = acc.usage()}) ||
      !send(StreamEvent{.Type = std::string(gwproto::kEventRunCompleted), .RequestID = id, .Usage = acc.usage()})) {
    return lost();
  }
  return {"ok", ""};
}

void Server::serveStream(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return methodNotAllowed(w, "POST");
  if (!authorized(w, r)) return;
  auto body = readJSONBody(r, maxBodyBytes_);
  if (!body) return writeError(w, 400, gwproto::kErrorInvalidRequest, body.error().message());
  auto req = gwproto::StreamRequestFromJSON(*body);
  if (!req) return writeError(w, 400, gwproto::kErrorInvalidRequest, "decode json: " + req.error().message());
  auto started = StreamMessageWithOptions(r.ctx, req->StreamOptions, req->Request);
  if (!started.events) {
    gwproto::MessageResponse resp;
    resp.Error = started.error;
    return writeJSON(w, started.status, gwproto::ToJSON(resp));
  }
  w.Headers().Set("Content-Type", "text/event-stream");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (!w.Flush()) {
    started.events->Abandon();
    return;
  }
  while (auto ev = started.events->Recv()) {
    if (!writeSSEEvent(w, *ev)) {
      // The run stops at its next send.
      started.events->Abandon();
      return;
    }
  }
}

}  // namespace brindell::service::work::gateway
