// The streamed form of a gateway run: the run goes on a task of its own
// that holds its session's lane and relays what the runner reports as
// stream events, through a small queue the reader drains.
#include "service/work/gateway/stream.h"

#include <chrono>

#include "agent/event/codec.h"
#include "base/text.h"
#include "logger/logger.h"
#include "service/work/gateway/progress.h"

namespace brindell::service::work::gateway {

namespace am = agent::model;
using gwproto::StreamEvent;

namespace {

// The run ends here: its outcome and message.
struct streamEnd {
  std::string status;
  std::string message;
};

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
  auto trace = debugrecorder::TraceFromContext(ctx);
  struct ended {
    streamEnd end;
  };
  auto send = [&](StreamEvent ev) {
    ev.SessionID = run.sessionID;
    if (!out.Send(ctx, std::move(ev))) throw ended{{"error", contextErrMessage(ctx)}};
  };
  auto sendError = [&](std::string requestID, std::string type, std::string message) {
    StreamEvent ev{.Type = std::string(gwproto::kEventRunError), .RequestID = std::move(requestID)};
    ev.SessionID = run.sessionID;
    ev.Error = gwproto::APIError{.Type = std::move(type), .Message = message};
    (void)out.Send(ctx, std::move(ev));
    throw ended{{"error", std::move(message)}};
  };

  progressUpdate lastNote;
  std::chrono::steady_clock::time_point progressStart;
  auto sendProgress = [&](const progressUpdate& note) {
    if (note.stage.empty() || note == lastNote) return;
    lastNote = note;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - progressStart);
    send(StreamEvent{.Type = std::string(gwproto::kEventRunProgress),
                     .RequestID = run.requestID,
                     .Stage = note.stage,
                     .Summary = note.summary,
                     .ToolName = note.toolName,
                     .ToolDetail = note.toolDetail,
                     .ToolCallID = note.toolCallID,
                     .ToolStatus = note.toolStatus,
                     .ElapsedMS = elapsed.count()});
  };

  try {
    if (trace) {
      (void)trace->Record("gateway.run.start", base::OrderedJson{{"user_id", run.userID},
                                                                 {"session_id", run.sessionID},
                                                                 {"request_id", run.requestID},
                                                                 {"stream", true}});
    }
    send(StreamEvent{.Type = std::string(gwproto::kEventRunStarted), .RequestID = run.requestID});
    progressStart = std::chrono::steady_clock::now();
    sendProgress({.stage = std::string(gwproto::kStagePreparing), .summary = "Preparing request"});

    auto resolved = resolveRunOptions(ctx, run);
    if (!resolved) sendError(run.requestID, std::string(gwproto::kErrorInternal), resolved.error().message());
    ctx = resolved->ctx;
    recordProfile(ctx, trace);
    auto stream = runner_->Run(ctx, run.userID, run.sessionID, run.userMsg, resolved->options);
    if (!stream) sendError(run.requestID, std::string(gwproto::kErrorInternal), stream.error().message());

    replyAccumulator acc;
    bool textStarted = false, thoughtPending = false;
    std::string lastPublic, lastThought;
    auto requestID = [&] {
      auto id = base::TrimmedCopy(acc.requestID());
      return id.empty() ? run.requestID : id;
    };
    const bool progressAfterText = run.streamOptions && run.streamOptions->ProgressAfterTextDelta;

    while (auto ev = stream->Recv(ctx)) {
      if (trace) (void)trace->Record("runner.event", base::OrderedJson(agent::event::EventToJSON(*ev)));
      if (auto note = progressUpdateFromRunnerEvent(*ev); note && (!textStarted || progressAfterText)) {
        sendProgress(*note);
      }
      if (ev->response && ev->response->error) {
        auto id = base::TrimmedCopy(ev->request_id);
        auto type = base::TrimmedCopy(ev->response->error->type);
        sendError(id.empty() ? run.requestID : id, type.empty() ? std::string(gwproto::kErrorInternal) : type,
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
        if (!text.empty()) {
          send(StreamEvent{.Type = std::string(gwproto::kEventPublicDelta), .RequestID = requestID(), .Delta = text});
        }
      }
      if (whole && isPublic) {
        auto text = firstMessageText(r);
        if (!text.empty() && text != lastPublic) {
          send(StreamEvent{.Type = std::string(gwproto::kEventPublicCompleted), .RequestID = requestID(),
                           .Reply = text});
          lastPublic = text;
        }
      }
      if (chunk) {
        auto thought = thoughtDeltaText(r);
        if (!thought.empty()) {
          send(StreamEvent{.Type = std::string(gwproto::kEventThoughtDelta), .Delta = thought});
          thoughtPending = true;
        }
      }
      const bool closing = r.object == agent::event::kObjectRunnerCompletion && r.done;
      if ((whole || closing) && !r.choices.empty()) {
        const auto& thought = r.choices.front().message.reasoning_content;
        if (!thought.empty() && (whole || thoughtPending || thought != lastThought)) {
          send(StreamEvent{.Type = std::string(gwproto::kEventThoughtCompleted), .RequestID = requestID(),
                           .Reply = thought});
          lastThought = thought;
          thoughtPending = false;
        }
      }
      std::string text;
      if (chunk && !isPublic) text = deltaText(r);
      if (whole && !isPublic && !textStarted) text = firstMessageText(r);
      if (!text.empty()) {
        send(StreamEvent{.Type = std::string(gwproto::kEventMessageDelta), .RequestID = requestID(), .Delta = text});
        textStarted = true;
      }
    }
    if (ctx.Done()) return {"error", contextErrMessage(ctx)};

    const auto id = requestID();
    if (canceled_.take(id)) {
      send(StreamEvent{.Type = std::string(gwproto::kEventRunCanceled), .RequestID = id});
      return {"canceled", "request canceled"};
    }
    auto reply = base::TrimmedCopy(acc.reply());
    if (reply.empty()) reply = kEmptyReplyFallback;
    send(StreamEvent{.Type = std::string(gwproto::kEventMessageCompleted), .RequestID = id, .Reply = reply,
                     .Usage = acc.usage()});
    send(StreamEvent{.Type = std::string(gwproto::kEventRunCompleted), .RequestID = id, .Usage = acc.usage()});
    return {"ok", ""};
  } catch (const ended& e) {
    return {e.end.status, e.end.message};
  }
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
