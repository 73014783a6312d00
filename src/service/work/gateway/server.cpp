/*
 * Serves the gateway's routes and the in-process calls behind them. A request passes the method
 * and token checks, is parsed, then prepared into a run or an early answer; the run takes its
 * session's lane, gets its options, and has its events folded into one reply. Errors travel as
 * values with an HTTP status until a route writes them as JSON. The debug trace rides in the
 * context, and whoever opened it closes it. New fills every setting before it builds the handler,
 * and the settings are not changed afterwards.
 */
#include "service/work/gateway/server.h"

#include "service/work/gateway/stream.h"

#include <algorithm>
#include <chrono>

#include "agent/event/codec.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/work/runtimeprofile/profile.h"

namespace brindell::service::work::gateway {

namespace am = agent::model;

namespace {

constexpr std::string_view kRunPurposeKey = "work.run_purpose";
constexpr std::string_view kRunPurposeGateway = "gateway";

gwproto::APIError apiError(std::string_view type, std::string message) {
  return {.Type = std::string(type), .Message = std::move(message)};
}

MessageResult errorResult(int status, std::string_view type, std::string message) {
  MessageResult r;
  r.status = status;
  r.response.Error = apiError(type, std::move(message));
  return r;
}

// Built afresh for each use, since one run may carry this state twice: among the gateway's own
// options and again after the resolver's.
agent::session::StateMap purposeState() {
  agent::session::StateMap s;
  s[std::string(kRunPurposeKey)] = base::Json(std::string(kRunPurposeGateway));
  return s;
}

}  // namespace

void writeJSON(net::ResponseWriter& w, int status, const base::OrderedJson& body) {
  // Headers have to be set before WriteHeader sends them.
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(gwproto::EncodeBody(body));
}

void writeError(net::ResponseWriter& w, int status, std::string_view type, std::string message) {
  gwproto::MessageResponse resp;
  resp.Error = apiError(type, std::move(message));
  writeJSON(w, status, gwproto::ToJSON(resp));
}

void methodNotAllowed(net::ResponseWriter& w, std::string_view allow) {
  w.Headers().Set("Allow", allow);
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(405);
  (void)w.Write("method not allowed\n");
}

// The body's first maxBytes bytes parsed as JSON; a body cut by the limit fails as cut JSON does.
base::Result<base::Json> readJSONBody(net::Request& r, std::int64_t maxBytes) {
  std::string body;
  char buf[16384];
  bool more = true;
  while (more && static_cast<std::int64_t>(body.size()) < maxBytes) {
    // Each read asks for no more than the room left, so body never outgrows maxBytes. With a limit
    // of 20000, a full first read takes 16384 bytes and the next asks for 3616.
    const auto want = std::min<std::int64_t>(sizeof buf, maxBytes - static_cast<std::int64_t>(body.size()));
    auto n = r.Body().Read(buf, static_cast<std::size_t>(want));
    if (!n) return base::WrapErr(n.error(), "decode json: {}");
    // An empty read marks the end. If the loop stops at the limit instead, more stays true, and
    // that is how a cut body is told from a malformed one below. A body of exactly maxBytes also
    // leaves it true, which matters only when parsing fails.
    more = *n > 0;
    body.append(buf, *n);
  }
  // The first value is the request: whatever follows it is not read.
  auto j = base::ParseJSON(base::FirstJSONValue(body));
  // A complete first value is accepted even when the limit cut what came after it.
  if (j) return j;
  // A body the limit cut is as good as cut JSON; the parser's own text
  // would quote the caller's bytes back.
  if (more) return base::Err("decode json: unexpected end of JSON input");
  std::string why = j.error().message();
  if (auto at = why.find("; last read"); at != std::string::npos) why.resize(at);
  return base::Err("decode json: {}", why);
}

Option WithAppName(std::string name) {
  // Here and in the setters below the captured value is copied into the options, not moved, so the
  // same Option can be applied more than once.
  return [name = base::TrimmedCopy(name)](options& o) { o.appName = name; };
}
Option WithUploadStore(std::shared_ptr<const uploads::Store> store) {
  return [store = std::move(store)](options& o) { o.uploads = store; };
}
Option WithMemoryFileStore(std::shared_ptr<memoryfile::Store> store) {
  return [store = std::move(store)](options& o) { o.memoryFileStore = store; };
}
Option WithPersonaStore(std::shared_ptr<persona::Store> store) {
  return [store = std::move(store)](options& o) { o.personaStore = store; };
}
Option WithDebugRecorder(std::shared_ptr<const debugrecorder::Recorder> recorder) {
  return [recorder = std::move(recorder)](options& o) { o.recorder = recorder; };
}
Option WithAuthToken(std::string token) {
  return [token = std::move(token)](options& o) { o.authToken = token; };
}
Option WithRequireMention(std::vector<std::string> patterns) {
  return [patterns = std::move(patterns)](options& o) {
    // The flag is set even for an empty list; New then refuses the combination.
    o.requireMention = true;
    o.mentionPatterns = patterns;
  };
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The length shows, the content does not.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The loop runs over the longer length and reads missing bytes as 0. The length check that seeds
  // diff is therefore needed: without it "a" and "a" followed by a zero byte would compare equal.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR and there is no early exit, so the time taken does not tell
    // how many leading bytes matched.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Keeps the segments as a stack that ".." pops, across both arguments. "/v1" with
// "/gateway/../status" gives "/v1/status", while "/v1" with "../../x" gives "/x": p can climb out
// of base, and a ".." at the root does nothing. A trailing slash is lost, and two empty paths give
// "/".
std::string joinURLPath(std::string_view base, std::string_view p) {
  std::vector<std::string> parts;
  for (std::string_view whole : {base, p}) {
    for (const auto& seg : base::Split(whole, "/")) {
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(seg);
    }
  }
  return "/" + base::Join(parts, "/");
}

base::Result<std::unique_ptr<Server>> New(std::shared_ptr<agent::runner::Runner> runner, std::vector<Option> opts) {
  // Every later use of runner_ relies on this check.
  if (!runner) return base::Err("gateway: runner must not be nil");
  options o;
  // Options are applied in order, so a later one overrides an earlier one for the same setting.
  // Defaults are filled in only after all of them have run.
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  if (base::IsBlank(o.basePath)) o.basePath = "/v1";
  if (base::IsBlank(o.messagesPath)) o.messagesPath = "/gateway/messages";
  // A stream path that was never set follows the messages path, so "/chat" gives "/chat:stream";
  // one set to blank gets the fixed default instead. The messages path must have its own default
  // by now.
  if (!o.streamPathSet) {
    o.streamPath = o.messagesPath + ":stream";
  } else if (base::IsBlank(o.streamPath)) {
    o.streamPath = "/gateway/messages:stream";
  }
  if (base::IsBlank(o.statusPath)) o.statusPath = "/gateway/status";
  if (base::IsBlank(o.cancelPath)) o.cancelPath = "/gateway/cancel";
  if (base::IsBlank(o.healthPath)) o.healthPath = "/healthz";
  if (o.maxBodyBytes < 1) o.maxBodyBytes = kDefaultMaxBodyBytes;
  if (o.maxPartBytes < 1) o.maxPartBytes = kDefaultMaxPartBytes;
  // With no patterns no text could count as a mention, and every thread message would be ignored.
  if (o.requireMention && o.mentionPatterns.empty()) {
    return base::Err("gateway: require mention enabled without patterns");
  }

  std::unique_ptr<Server> s(new Server());
  s->basePath_ = o.basePath;
  s->messagesPath_ = joinURLPath(o.basePath, o.messagesPath);
  s->streamPath_ = joinURLPath(o.basePath, o.streamPath);
  s->statusPath_ = joinURLPath(o.basePath, o.statusPath);
  s->cancelPath_ = joinURLPath(o.basePath, o.cancelPath);
  // The health path is used as given, not joined under the base path like the others.
  s->healthPath_ = o.healthPath;
  s->maxBodyBytes_ = o.maxBodyBytes;
  s->runner_ = std::move(runner);
  // A borrowed view of runner_, valid as long as runner_ is held. It is null when the runner is
  // not a ManagedRunner, and then status and cancel answer 501.
  s->managed_ = dynamic_cast<agent::runner::ManagedRunner*>(s->runner_.get());

  partURLPolicy policy{.allowPrivate = o.allowPrivatePartURLs, .allowedPatterns = o.allowedPartPatterns};
  // A supplied fetcher is wrapped with the same URL policy the built-in one gets, so supplying one
  // does not drop the address rules.
  s->normalizer_.fetcher = o.partFetcher ? std::make_shared<validatingFetcher>(o.partFetcher, policy)
                                         : std::shared_ptr<partFetcher>(std::make_shared<urlPartFetcher>(policy));
  s->normalizer_.transcriber = o.audioTranscriber ? o.audioTranscriber : newDefaultAudioTranscriber();
  s->normalizer_.uploads = o.uploads;
  s->normalizer_.maxPartBytes = o.maxPartBytes;

  s->appName_ = base::TrimmedCopy(o.appName);
  s->sessionIDFunc_ = o.sessionIDFunc ? o.sessionIDFunc : SessionIDFunc(DefaultSessionID);
  s->allowUsers_ = o.allowUsers;
  s->requireMention_ = o.requireMention;
  s->mentionPatterns_ = o.mentionPatterns;
  s->runOptionResolver_ = o.runOptionResolver;
  s->recorder_ = o.recorder;
  // Takes the trimmed name from appName_, which therefore has to be set first.
  s->stores_ = contextStores{.appName = s->appName_,
                             .personas = o.personaStore,
                             .memoryFiles = o.memoryFileStore,
                             .uploads = o.uploads};
  s->authToken_ = o.authToken;
  // Comes after the paths are set, because the route table copies them; a path changed later would
  // not be served.
  s->buildHandler();
  return s;
}

// The join happens in the destructor's body, before any member is destroyed, so stream tasks still
// running can go on using the runner, the lanes and the stores.
Server::~Server() { streams_.Join(); }

// ---- preparation ----

Server::prepared Server::prepareMessageRun(const base::Context& ctx, const gwproto::MessageRequest& req,
                                           const std::optional<gwproto::MessageStreamOptions>& streamOptions) const {
  auto trace = debugrecorder::TraceFromContext(ctx);
  // The message goes to the trace before it is moved into the answer; the other order would record
  // an emptied string.
  auto refuse = [&](int status, std::string_view type, std::string message) {
    if (trace) (void)trace->RecordError(base::Error(message));
    return prepared{.early = errorResult(status, type, std::move(message))};
  };

  auto normalized = normalizer_.normalizeUserMessage(ctx, req);
  if (!normalized) return refuse(400, gwproto::kErrorInvalidRequest, normalized.error().message());
  preparedMessageRun run;
  run.inbound = inboundFromRequest(normalized->inboundText, req);
  run.userID = base::TrimmedCopy(req.UserID);
  // An explicit user id wins over the sender. The result is the id used for the allow list, the
  // session's run and the injected context.
  if (run.userID.empty()) run.userID = run.inbound.From;
  if (run.userID.empty()) return refuse(400, gwproto::kErrorInvalidRequest, "missing user_id or from");
  // An unset list lets every user in; a set but empty list lets none in.
  if (allowUsers_ && !allowUsers_->contains(run.userID)) {
    return refuse(403, gwproto::kErrorUnauthorized, "user is not allowed");
  }
  // Only messages in a thread need a mention. One without it is no error: the early answer keeps
  // status 200 with Ignored set, and no run is made.
  if (requireMention_ && !run.inbound.Thread.empty()) {
    const bool mentioned = std::ranges::any_of(mentionPatterns_, [&](const std::string& p) {
      return !p.empty() && base::Contains(run.inbound.Text, p);
    });
    if (!mentioned) {
      prepared ignored;
      ignored.early.response.Ignored = true;
      return ignored;
    }
  }
  run.sessionID = base::TrimmedCopy(req.SessionID);
  // A session id in the request is used as it is, apart from trimming; otherwise the session
  // function derives one from the inbound message, and its failure refuses the request.
  if (run.sessionID.empty()) {
    auto id = sessionIDFunc_(run.inbound);
    if (!id) return refuse(400, gwproto::kErrorInvalidRequest, id.error().message());
    run.sessionID = *id;
  }
  // May stay blank, in which case no request id option is passed to the runner.
  run.requestID = base::TrimmedCopy(req.RequestID);
  run.requestSystemPrompt = base::TrimmedCopy(req.RequestSystemPrompt);
  run.userMsg = std::move(normalized->message);
  run.streamOptions = streamOptions;
  run.extensions = req.Extensions;
  return prepared{.run = std::move(run)};
}

// ---- run options ----

std::vector<agent::agent::RunOption> Server::runOptions(const base::Context& ctx, const preparedMessageRun& run) const {
  // The purpose is always given; the request id and the injected context are added only when there
  // is something to add.
  std::vector<agent::agent::RunOption> out{agent::agent::WithRuntimeState(purposeState())};
  if (!run.requestID.empty()) out.push_back(agent::agent::WithRequestID(run.requestID));
  auto injected = injectedContextMessages(ctx, stores_, run.userID, run.sessionID, run.requestSystemPrompt);
  if (!injected.empty()) out.push_back(agent::agent::WithInjectedContextMessages(std::move(injected)));
  return out;
}

base::Result<Server::resolvedRun> Server::resolveRunOptions(const base::Context& ctx,
                                                            const preparedMessageRun& run) const {
  // Starts from the caller's context, which stays in use unless the resolver gives another.
  resolvedRun out{.ctx = ctx};
  std::vector<agent::agent::RunOption> extra;
  if (runOptionResolver_) {
    RunOptionInput in{.Inbound = run.inbound,
                      .UserID = run.userID,
                      .SessionID = run.sessionID,
                      .RequestID = run.requestID,
                      .Message = run.userMsg,
                      .Trace = debugrecorder::TraceFromContext(ctx),
                      .Extensions = run.extensions};
    auto resolved = runOptionResolver_(ctx, in);
    // A resolver that fails ends the run before the runner is called.
    if (!resolved) return base::Err(resolved.error());
    if (resolved->ctx) out.ctx = *resolved->ctx;
    extra = std::move(resolved->options);
  }
  // Built after the resolver has run, so that the injected context is gathered under the same
  // context the run will use.
  out.options = runOptions(out.ctx, run);
  if (!extra.empty()) {
    for (auto& o : extra) out.options.push_back(std::move(o));
    // The purpose is the gateway's whatever the resolver set.
    out.options.push_back(agent::agent::WithRuntimeState(purposeState()));
  }
  return out;
}

// ---- traces ----

std::pair<std::shared_ptr<debugrecorder::Trace>, bool> Server::openTrace(const base::Context& ctx,
                                                                         const gwproto::MessageRequest& req) const {
  // A trace already in the context belongs to the caller. The false tells ProcessMessage not to
  // close it.
  if (auto t = debugrecorder::TraceFromContext(ctx)) return {t, false};
  if (!recorder_) return {nullptr, false};
  std::string sessionID = base::TrimmedCopy(req.SessionID);
  if (sessionID.empty()) {
    // This runs before normalisation, so the id is derived from the raw text. A failure here only
    // leaves the trace's session blank; prepareMessageRun derives the id again for the run and
    // reports the error.
    if (auto id = sessionIDFunc_(inboundFromRequest(req.Text, req))) sessionID = *id;
  }
  std::string userID = base::TrimmedCopy(req.UserID);
  if (userID.empty()) userID = base::TrimmedCopy(req.From);
  auto t = recorder_->Start({.AppName = appName_,
                             .Channel = base::TrimmedCopy(req.Channel),
                             .UserID = userID,
                             .SessionID = sessionID,
                             .Thread = base::TrimmedCopy(req.Thread),
                             .MessageID = base::TrimmedCopy(req.MessageID),
                             .RequestID = base::TrimmedCopy(req.RequestID),
                             .Source = "gateway"});
  // A recorder that cannot start a trace costs the request its trace, not its answer.
  if (!t) return {nullptr, false};
  return {*t, true};
}

void Server::recordRequest(const std::shared_ptr<debugrecorder::Trace>& trace,
                           const gwproto::MessageRequest& req) const {
  if (!trace) return;
  auto summary = debugrecorder::SummarizeRequest(trace, req);
  // A failed summary is noted in the trace and the request goes on.
  if (!summary) {
    (void)trace->RecordError(summary.error());
    return;
  }
  (void)trace->Record("gateway.request", debugrecorder::ToJSON(*summary));
}

void Server::recordProfile(const base::Context& ctx, const std::shared_ptr<debugrecorder::Trace>& trace) const {
  if (!trace) return;
  // The context passed in should be the one the run uses, since a resolver may have swapped the
  // caller's for another.
  auto profile = runtimeprofile::ProfileFromContext(ctx);
  if (!profile) return;
  if (auto fields = runtimeprofile::TraceFields(*profile)) {
    (void)trace->Record("runtime.profile", base::OrderedJson(*fields));
  }
}

// ---- whole runs ----

MessageResult Server::ProcessMessage(const base::Context& parent, const gwproto::MessageRequest& req) {
  // A steady clock keeps the duration right when the system time is changed.
  const auto started = std::chrono::steady_clock::now();
  auto [trace, ownTrace] = openTrace(parent, req);
  // Putting a newly opened trace into the context is what lets prepareMessageRun and runLocked
  // find it.
  base::Context ctx = ownTrace ? debugrecorder::WithTrace(parent, trace) : parent;
  recordRequest(trace, req);

  MessageResult result;
  std::string errText;
  // Has to be called on every way out once result and errText are set, or an owned trace stays
  // open. Ignored is tested first because such an answer also has status 200. An empty reply
  // leaves errText blank and so closes as "ok".
  auto finish = [&] {
    if (!ownTrace) return;
    std::string status = result.response.Ignored ? "ignored" : (result.status == 200 && errText.empty() ? "ok" : "error");
    (void)trace->Close({.Status = status,
                        .Duration = std::chrono::steady_clock::now() - started,
                        .Error = errText});
  };

  auto prep = prepareMessageRun(ctx, req, std::nullopt);
  // No run means a refusal or an ignored message. Either way the lane is never taken, so such
  // requests do not wait for a run of the same session.
  if (!prep.run) {
    result = std::move(prep.early);
    if (result.response.Error) errText = result.response.Error->Message;
    if (trace) {
      base::OrderedJson rec{{"status", result.status},
                            {"session_id", result.response.SessionID},
                            {"request_id", result.response.RequestID},
                            {"ignored", result.response.Ignored}};
      if (!errText.empty()) rec["error"] = errText;
      (void)trace->Record("gateway.response", rec);
    }
    finish();
    return result;
  }
  const auto& run = *prep.run;
  // Only the run itself holds the lane; preparation is done before it and the answer is built
  // after it. The session id is the key, so two users naming the same session share one lane.
  auto out = lanes_.withLane(run.sessionID, [&] { return runLocked(ctx, run); });

  // An empty reply is not treated as a failure: the caller gets status 200 with the fallback text,
  // and the trace gets a warning. It is recognised by its message alone, so runLocked must keep
  // using this very constant.
  if (out.err && out.err->message() != kEmptyReplyError) {
    errText = out.err->message();
    logger::Warnf("gateway: run failed: {}", errText);
    if (trace) {
      (void)trace->RecordError(*out.err);
      (void)trace->Record("gateway.response", base::OrderedJson{{"status", 500}, {"error", errText}});
    }
    result = errorResult(500, gwproto::kErrorInternal, errText);
    finish();
    return result;
  }
  result.response.SessionID = run.sessionID;
  // This is the id the runner's events carried, not the one asked for, so it tells the caller an
  // id the runner chose. It is blank if no event had one.
  result.response.RequestID = out.requestID;
  result.response.Reply = out.err ? std::string(kEmptyReplyFallback) : out.reply;
  result.response.Usage = out.usage;
  if (trace) {
    base::OrderedJson rec{{"status", 200},
                          {"session_id", run.sessionID},
                          {"request_id", out.requestID},
                          {"reply", result.response.Reply}};
    if (out.err) rec["warning"] = out.err->message();
    (void)trace->Record("gateway.response", rec);
  }
  finish();
  return result;
}

// The caller must hold the session's lane; nothing in here takes it.
Server::runResult Server::runLocked(const base::Context& parent, const preparedMessageRun& run) {
  // Taken from the caller's context and kept, so the run's events go to the request's trace even
  // when the resolver switches contexts.
  auto trace = debugrecorder::TraceFromContext(parent);
  if (trace) {
    (void)trace->Record("gateway.run.start", base::OrderedJson{{"user_id", run.userID},
                                                               {"session_id", run.sessionID},
                                                               {"request_id", run.requestID}});
  }
  runResult out;
  // Returns out with whatever it already holds, so an empty reply still reports its request id and
  // usage.
  auto fail = [&](const base::Error& e) {
    if (trace) (void)trace->RecordError(e);
    out.err = e;
    return out;
  };
  auto resolved = resolveRunOptions(parent, run);
  if (!resolved) return fail(resolved.error());
  const auto& ctx = resolved->ctx;
  recordProfile(ctx, trace);
  auto stream = runner_->Run(ctx, run.userID, run.sessionID, run.userMsg, resolved->options);
  if (!stream) return fail(stream.error());
  replyAccumulator acc;
  // Reads until the stream ends, even past an error event, so that later usage and ids are still
  // counted.
  while (auto ev = stream->Recv()) {
    if (trace) (void)trace->Record("runner.event", base::OrderedJson(agent::event::EventToJSON(*ev)));
    acc.add(*ev);
  }
  out.requestID = acc.requestID();
  out.usage = acc.usage();
  // A failure outranks any text gathered, and the partial reply is dropped.
  if (acc.err()) {
    out.err = acc.err();
  } else if (!acc.reply().empty()) {
    out.reply = acc.reply();
  } else {
    return fail(base::Error(std::string(kEmptyReplyError)));
  }
  return out;
}

// ---- cancel ----

CancelResult Server::CancelRequest(const base::Context&, std::string_view requestID) {
  // serveCancel makes the same check, but in-process callers reach this method directly.
  if (!managed_) {
    return {.error = apiError(gwproto::kErrorUnsupported, "runner does not support cancel"), .status = 501};
  }
  const std::string id = base::TrimmedCopy(requestID);
  if (id.empty()) return {.error = apiError(gwproto::kErrorInvalidRequest, "missing request_id"), .status = 400};
  // Cancel runs while the tracker's mutex is held, so nothing it calls on this thread may touch
  // canceled_, or it would deadlock. The mark is set only when Cancel reports true.
  auto canceled = canceled_.addIf(id, [&] { return managed_->Cancel(id); });
  if (!canceled) return {.error = apiError(gwproto::kErrorInternal, canceled.error().message()), .status = 500};
  // False is an ordinary answer with status 200: the call worked, but nothing was cancelled.
  return {.canceled = *canceled};
}

// ---- routes ----

void Server::buildHandler() {
  struct route {
    std::string path;
    std::function<void(net::ResponseWriter&, net::Request&)> serve;
  };
  // Shared so that copies of the handler use one table. It is complete before the handler is made
  // and does not change later, so pointers into it stay valid while serving.
  auto routes = std::make_shared<std::vector<route>>();
  auto add = [&](const std::string& path, std::function<void(net::ResponseWriter&, net::Request&)> fn) {
    routes->push_back({path, fn});
    // Each path is entered twice: as it is for an exact match, and with a slash for what lies
    // below. "/v1/gateway/status" and "/v1/gateway/status/x" then reach the same function.
    if (!base::HasSuffix(path, "/")) routes->push_back({path + "/", fn});
  };
  add(messagesPath_, [this](auto& w, auto& r) { serveMessages(w, r); });
  add(streamPath_, [this](auto& w, auto& r) { serveStream(w, r); });
  add(statusPath_, [this](auto& w, auto& r) { serveStatus(w, r); });
  add(cancelPath_, [this](auto& w, auto& r) { serveCancel(w, r); });
  // The one route that does not call authorized, so it answers without a token.
  add(healthPath_, [](auto& w, auto& r) {
    if (r.method != "GET") return methodNotAllowed(w, "GET");
    writeJSON(w, 200, gwproto::ToJSON(gwproto::HealthResponse{}));
  });
  // A path ending in "/" serves everything below it; the longest match wins.
  handler_ = [routes](net::ResponseWriter& w, net::Request& r) {
    const route* best = nullptr;
    for (const auto& rt : *routes) {
      const bool match = base::HasSuffix(rt.path, "/") ? base::HasPrefix(r.path, rt.path) : r.path == rt.path;
      // The strict comparison lets the route added first win between equal paths.
      // "/v1/gateway/messages:stream" cannot fall to the messages route, whose longer form needs a
      // slash after "messages".
      if (match && (!best || rt.path.size() > best->path.size())) best = &rt;
    }
    if (!best) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    best->serve(w, r);
  };
}

bool Server::authorized(net::ResponseWriter& w, const net::Request& r) const {
  // An unset token has to be refused before comparing: a header of just "Bearer " would otherwise
  // equal the empty token and let the request in.
  if (authToken_.empty()) {
    writeError(w, 403, gwproto::kErrorUnauthorized, "gateway token is not configured");
    return false;
  }
  const std::string header = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix test comes first and keeps substr within the header; a shorter header would make it
  // throw.
  const bool ok = base::HasPrefix(header, kBearer) && constantTimeEqual(header.substr(kBearer.size()), authToken_);
  if (!ok) writeError(w, 403, gwproto::kErrorUnauthorized, "invalid gateway token");
  return ok;
}

void Server::serveMessages(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return methodNotAllowed(w, "POST");
  // The token is checked before the body is read, so a refused caller does not make the server
  // take in up to maxBodyBytes_ of data.
  if (!authorized(w, r)) return;
  auto body = readJSONBody(r, maxBodyBytes_);
  if (!body) return writeError(w, 400, gwproto::kErrorInvalidRequest, body.error().message());
  auto req = gwproto::MessageRequestFromJSON(*body);
  if (!req) return writeError(w, 400, gwproto::kErrorInvalidRequest, "decode json: " + req.error().message());
  auto result = ProcessMessage(r.ctx, *req);
  // The status comes from the result, so refusals, failed runs and ignored messages all leave
  // through this one line.
  writeJSON(w, result.status, gwproto::ToJSON(result.response));
}

void Server::serveStatus(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "GET") return methodNotAllowed(w, "GET");
  if (!authorized(w, r)) return;
  if (!managed_) return writeError(w, 501, gwproto::kErrorUnsupported, "runner does not support status");
  std::string id;
  // The first request_id decides, even when blank: "request_id=&request_id=a" is answered as
  // missing.
  for (const auto& [k, v] : r.QueryValues()) {
    if (k == "request_id") {
      id = base::TrimmedCopy(v);
      break;
    }
  }
  if (id.empty()) return writeError(w, 400, gwproto::kErrorInvalidRequest, "missing request_id");
  auto st = managed_->Status(id);
  if (!st) {
    // An id the runner has no status for gets a bare 404, without the JSON error body the other
    // refusals carry.
    w.WriteHeader(404);
    return;
  }
  writeJSON(w, 200,
            gwproto::ToJSON(gwproto::RunStatus{.RequestID = st->request_id,
                                               .InvocationID = st->invocation_id,
                                               .AgentName = st->agent_name,
                                               .AppName = st->app_name,
                                               .UserID = st->user_id,
                                               .SessionID = st->session_id,
                                               .StartedAt = base::Time::FromSystem(st->started_at),
                                               .LastEventAt = base::Time::FromSystem(st->last_event_at),
                                               .EventCount = st->event_count}));
}

void Server::serveCancel(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return methodNotAllowed(w, "POST");
  if (!authorized(w, r)) return;
  // Answered before the body is read, so an unsupported cancel gives 501 even when its JSON is
  // malformed.
  if (!managed_) return writeError(w, 501, gwproto::kErrorUnsupported, "runner does not support cancel");
  auto body = readJSONBody(r, maxBodyBytes_);
  if (!body) return writeError(w, 400, gwproto::kErrorInvalidRequest, body.error().message());
  auto req = gwproto::CancelRequestFromJSON(*body);
  if (!req) return writeError(w, 400, gwproto::kErrorInvalidRequest, "decode json: " + req.error().message());
  auto result = CancelRequest(r.ctx, req->RequestID);
  // CancelRequest chooses both the status and the error type, which keeps HTTP and in-process
  // callers on the same outcomes.
  if (result.error) return writeError(w, result.status, result.error->Type, result.error->Message);
  writeJSON(w, 200, gwproto::ToJSON(gwproto::CancelResponse{.Canceled = result.canceled}));
}

}  // namespace brindell::service::work::gateway
