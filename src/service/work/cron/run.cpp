/*
 * Carries out one run of a scheduled job as one agent turn and, where the job asks for it, sends
 * the reply on. executeJob drives the rest: it builds the context, runtime state and task message,
 * resolves the job's profile, reads the agent's events into a CronReplyAccumulator, then decides
 * about delivery. The context is wrapped step by step (deadline, sent-text recorder, trace,
 * profile) and must be complete before the runner gets it. Both ways out of executeJob close the
 * trace and then call finishRun with the run's token.
 */
#include "service/work/cron/run.h"

#include <fmt/format.h>

#include "agent/agent/invocation.h"
#include "base/text/text.h"
#include "service/work/cron/service.h"
#include "service/work/cron/task_template.h"
#include "service/work/cron/trace.h"
#include "service/work/outbound/outbound.h"

namespace brindell::service::work::cron {

// Goes to the model as a system message of its own. The promise that a message sent to the job
// target counts as the delivery is kept by the recorder check in executeJob, so the two must
// change together. The adjacent literals are joined as they stand, so each piece needs its
// trailing space.
const std::string_view kScheduledRunInstruction =
    "You are running an ZuduVozu scheduled job. The schedule and delivery are already handled. Respect the "
    "provided scheduled run context, including the current run index and whether this is the final run. When the "
    "task mentions per-run counters, remaining runs, or final-run-only wording, resolve them from that context "
    "instead of treating them as fixed literal text. Execute the task once now. If exec_command is offered, it runs "
    "commands in the sandbox of the workspace, not on the host; adapt them to the current OS when needed instead of "
    "blindly following old shell snippets. Do not create, "
    "update, remove, clear, or run cron jobs from within this scheduled run. Prefer the final answer for normal job "
    "delivery. Use message only when you intentionally need to send the scheduled task text yourself. A successful "
    "text message sent to the job target counts as the job delivery, so the final answer will be kept as the run "
    "result instead of delivered again. Do not ask for confirmation unless blocked. Do not return only a statement "
    "of what you will do; perform the scheduled task and report the result or the exact blocker.";

namespace {

// Counts code points, not bytes: 2000 two-byte letters take 4000 bytes.
constexpr std::size_t kStoredOutputCodePoints = 2000;

}  // namespace

// With MaxRuns 3, run 2 has 1 remaining and is not final; run 3 has 0 and is final, and a count
// already past the limit also gives 0 and final. A MaxRuns below 1 means no limit, and
// RemainingRuns is 0 there too, so read it together with HasMaxRuns.
CronRunContext scheduledRunContext(const Job& job) {
  CronRunContext c;
  c.RunIndex = job.Stats.RunCount;
  c.HasMaxRuns = job.Policy.MaxRuns >= 1;
  c.MaxRuns = c.HasMaxRuns ? job.Policy.MaxRuns : 0;
  c.RemainingRuns =
      c.HasMaxRuns && job.Stats.RunCount < job.Policy.MaxRuns ? job.Policy.MaxRuns - job.Stats.RunCount : 0;
  c.IsFinalRun = c.HasMaxRuns && job.Stats.RunCount >= job.Policy.MaxRuns;
  return c;
}

agent::session::StateMap scheduledRunRuntimeState(const Job& job) {
  agent::session::StateMap state;
  // Assigned first because it replaces the whole map; the cron keys set below are added to it and
  // win over equal ones. Without a usable target the map starts empty.
  if (auto delivery = outbound::RuntimeStateForTarget(job.Delivery.Channel, job.Delivery.Target)) state = *delivery;
  CronRunContext c = scheduledRunContext(job);
  state[std::string(kStateRunPurpose)] = "scheduled";
  state[std::string(kStateScheduledRun)] = true;
  state["zuduvozu.cron.job_id"] = base::TrimmedCopy(job.ID);
  state["zuduvozu.cron.run_index"] = c.RunIndex;
  state["zuduvozu.cron.has_max_runs"] = c.HasMaxRuns;
  state["zuduvozu.cron.max_runs"] = c.MaxRuns;
  state["zuduvozu.cron.remaining_runs"] = c.RemainingRuns;
  state["zuduvozu.cron.is_final_run"] = c.IsFinalRun;
  return state;
}

std::string buildScheduledRunMessage(const Job& job) {
  // Computed by the same function as the runtime state, so the text the model reads and the values
  // the tools see agree.
  CronRunContext c = scheduledRunContext(job);
  return fmt::format(
      "Execute the following existing scheduled job once now. Ignore any wording about future scheduling or "
      "sending to the current chat, because scheduling and delivery are already handled.\n\n"
      "Scheduled run context:\n"
      "- run_index: {}\n- has_max_runs: {}\n- max_runs: {}\n- remaining_runs: {}\n- is_final_run: {}\n"
      "\nTask:\n{}",
      c.RunIndex, c.HasMaxRuns, c.MaxRuns, c.RemainingRuns, c.IsFinalRun, renderScheduledRunTask(job.Message, c));
}

// The start time in nanoseconds gives each run of a job its own session, so runs do not share a
// conversation unless they start at the same clock reading.
std::string freshRunSessionID(const Job& job, base::Time started) {
  return fmt::format("cron:{}:{}", job.ID, started.UnixNano());
}

// Chunks "Hel" and "lo" give "Hello"; a whole "Hello there" then replaces it, and later chunks are
// ignored. A later whole answer replaces an earlier one, while an empty one is passed over and
// keeps the streamed text.
void CronReplyAccumulator::consume(const agent::event::Event& ev) {
  if (!ev.response) return;
  const agent::model::Response& r = *ev.response;
  // An error leaves the reply gathered so far in place, so a failed run can still store its
  // partial text. A later error replaces an earlier one.
  if (r.error) {
    err_ = base::Error(r.error->message);
    return;
  }
  if (r.object == "chat.completion") {
    if (!r.choices.empty() && !r.choices.front().message.content.empty()) {
      reply_ = r.choices.front().message.content;
      final_ = true;
    }
  } else if (r.object == "chat.completion.chunk") {
    if (final_) return;
    for (const agent::model::Choice& choice : r.choices) buffer_ += choice.delta.content;
    reply_ = buffer_;
  }
}

// Trims first, so outer white space does not use up the limit, then cuts in front of the code
// point that would exceed it and never inside one. For 2500 two-byte letters the cut falls at byte
// 4000.
std::string sanitizeStoredOutput(std::string_view reply) {
  std::string_view s = base::TrimSpace(reply);
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Every byte that does not continue a UTF-8 sequence begins a code point.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && points++ == kStoredOutputCodePoints) {
      return std::string(s.substr(0, i));
    }
  }
  return std::string(s);
}

namespace {

// The profile a job was created under, as the run is to use it; none for a
// job without one.
base::Result<std::optional<runtimeprofile::Profile>> resolveRuntimeProfile(
    const base::Context& ctx, const Job& job, const std::shared_ptr<runtimeprofile::Resolver>& profiles) {
  if (!job.Profile || !hasProfile(*job.Profile)) return std::optional<runtimeprofile::Profile>();
  const RuntimeProfileRef& ref = *job.Profile;
  std::string id = base::TrimmedCopy(ref.ID);
  // A reference without an id has nothing to look up: its own version and app name make the
  // profile, and no resolver is needed.
  if (id.empty()) {
    runtimeprofile::Profile own;
    own.Version = base::TrimmedCopy(ref.Version);
    own.AppName = base::TrimmedCopy(ref.AppName);
    return std::optional<runtimeprofile::Profile>(own);
  }
  if (!profiles) return base::Err("cron: runtime profile resolver is not configured");
  runtimeprofile::Request req;
  // A reference that names no channel is resolved for the channel the job delivers to.
  req.Channel = base::IsBlank(ref.Channel) ? job.Delivery.Channel : ref.Channel;
  req.ProfileID = id;
  req.TenantID = ref.TenantID;
  req.SessionID = ref.SessionID;
  req.UserID = job.UserID;
  base::Result<runtimeprofile::Profile> p = profiles->Resolve(ctx, req);
  if (!p) return tl::unexpected(p.error());
  // A resolver may succeed and still return an empty profile; that counts as not found, so the run
  // does not go on without the profile it was created under.
  if (!runtimeprofile::HasProfile(*p)) return tl::unexpected(runtimeprofile::ErrProfileNotFound());
  std::string want = base::TrimmedCopy(ref.Version);
  std::string got = base::TrimmedCopy(p->Version);
  // The job is pinned to the version it names: "v2" wanted and "v3" resolved fails the run. A
  // blank version accepts whatever is resolved.
  if (!want.empty() && want != got) {
    return base::Err("cron: runtime profile version mismatch for {}: want {}, got {}", id, want, got);
  }
  return std::optional<runtimeprofile::Profile>(std::move(*p));
}

}  // namespace

void Service::executeJob(const base::Context& parent, Job job, const std::string& token, bool scheduled,
                         std::optional<base::Time> due) {
  base::Time started = clock_();
  base::Context ctx = parent;
  base::CancelFunc release;
  // Set before any other work, so profile lookup, agent turn and delivery share one deadline.
  // Without a positive TimeoutSec the parent context alone limits the run.
  if (job.TimeoutSec > 0) std::tie(ctx, release) = base::WithTimeout(parent, std::chrono::seconds(job.TimeoutSec));
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } releaseAtEnd{release};
  // Shared by the context and this function: sends made under ctx during the turn are noted in it
  // and looked up before delivery.
  auto sent = outbound::NewSentTextRecorder();
  ctx = outbound::WithSentTextRecorder(ctx, sent);

  std::string sessionID = freshRunSessionID(job, started);
  std::vector<agent::agent::RunOption> options{
      agent::agent::WithRuntimeState(scheduledRunRuntimeState(job)),
      agent::agent::WithRequestID(sessionID),
      agent::agent::WithInjectedContextMessages({agent::model::Message::System(std::string(kScheduledRunInstruction))}),
  };
  // Started before the profile is resolved, so a run that fails at that step leaves a trace as
  // well.
  CronTrace trace = CronTrace::start(ctx, recorder_, job, sessionID, scheduled, due);
  ctx = trace.attach(ctx);
  base::Result<std::optional<runtimeprofile::Profile>> profile = resolveRuntimeProfile(ctx, job, profiles_);
  // The run ends here without an agent turn, with empty output and no delivery error.
  if (!profile) {
    trace.runError(profile.error());
    trace.close(profile.error(), std::nullopt);
    finishRun(job.ID, token, due, scheduled, started, "", profile.error(), std::nullopt);
    return;
  }
  if (*profile) {
    ctx = runtimeprofile::WithProfile(ctx, **profile);
    for (agent::agent::RunOption& o : runtimeprofile::RunOptions(**profile)) options.push_back(std::move(o));
  }

  std::optional<base::Error> runErr;
  CronReplyAccumulator acc;
  base::Result<agent::runner::EventStream> stream =
      runner_->Run(ctx, job.UserID, sessionID, agent::model::Message::User(buildScheduledRunMessage(job)), options);
  if (!stream) {
    runErr = stream.error();
  } else {
    // Reads until the stream gives no more events, even after an error event, so the trace gets
    // them all.
    while (std::optional<agent::event::Event> ev = stream->Recv(ctx)) {
      trace.event(*ev);
      acc.consume(*ev);
    }
    runErr = acc.error();
    // A deadline or a stop can end the reading before the runner says why.
    if (!runErr && ctx.Done()) runErr = ctx.Err().error();
  }
  trace.runError(runErr);
  // Taken for failed runs too: text that arrived before the error is stored beside it.
  std::string output = sanitizeStoredOutput(acc.reply());
  trace.output(output);

  // An attempt without an error means the reply was sent, a skip reason means a tool had sent it,
  // and neither means there was nothing to deliver or delivery was not allowed.
  bool attempted = false;
  std::string_view skip;
  std::optional<base::Error> deliveryErr;
  // A failed run, a job without channel or target and a blank reply send nothing. deliveryAllowed
  // comes last, so it is asked just before a send that would otherwise go ahead.
  if (!runErr && !job.Delivery.Channel.empty() && !job.Delivery.Target.empty() && !base::IsBlank(acc.reply()) &&
      deliveryAllowed(job.ID, token)) {
    if (sent->ContainsTarget(job.Delivery)) {
      // A tool already sent text to the job's target during the run.
      skip = "duplicate_message_tool_text";
    } else if (!router_) {
      attempted = true;
      deliveryErr = base::Error("cron: nil outbound router");
    } else {
      attempted = true;
      // The whole reply goes out; only the stored copy is cut.
      base::Status st = router_->SendMessage(ctx, job.Delivery.Channel, job.Delivery.Target,
                                             channel::OutboundMessage{acc.reply(), {}});
      if (!st) deliveryErr = st.error();
    }
  }
  trace.delivery(attempted, job, deliveryErr, skip);
  trace.close(runErr, deliveryErr);
  // Run error and delivery error are passed separately, so a run that worked but could not be
  // delivered is told from one that failed.
  finishRun(job.ID, token, due, scheduled, started, output, runErr, deliveryErr);
}

}  // namespace brindell::service::work::cron
