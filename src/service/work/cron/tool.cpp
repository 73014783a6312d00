/*
 * Decodes the arguments of a "cron" tool call and carries out the action they name on the job
 * service. Tool::Call loads the service, runs decodeToolInput, normalizes the action, refuses
 * changes from inside a scheduled run, and then hands over to a Dispatch built for that one call.
 * Dispatch finds the current user first or checks that the job is theirs, and uses the free
 * helpers to fold aliases into a policy, a schedule and a delivery target. Input errors return
 * before the service is asked to change anything, so a refused call leaves the jobs as they were.
 */
#include "service/work/cron/tool.h"

#include <fmt/format.h>

#include "agent/agent/invocation.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "service/work/cron/run.h"

namespace brindell::service::work::cron {

namespace {

// The longest delay in milliseconds that still fits in 64-bit nanoseconds: 9223372036854 ms is
// 9223372036854000000 ns, below the limit of 9223372036854775807, while one millisecond more would
// overflow.
constexpr std::int64_t kMaxDelayMS = 9223372036854;

// The keys behind the std::int64_t fields of toolInput. decodeToolInput checks them for real JSON
// integers before the general read, so a new integer field needs its key here to get the same
// check.
const char* const kIntegerKeys[] = {"every_ms", "everyMs",  "after_ms", "delay_ms",    "afterMs",
                                    "delayMs",  "max_runs", "maxRuns",  "timeout_sec", "timeoutSec"};

// Folds string aliases into one value: the order of the list is the precedence, and the winner
// comes back trimmed. With message "  " and prompt " x " the result is "x". An empty result means
// that none was given, which callers test with empty().
std::string firstNonBlank(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!base::IsBlank(*v)) return base::TrimmedCopy(*v);
  }
  return "";
}

// The same for optional values, but here being set is what counts, not the value: max_runs 0
// beside maxRuns 5 gives 0.
template <class T>
std::optional<T> firstPresent(std::initializer_list<const std::optional<T>*> values) {
  for (const auto* v : values) {
    if (v->has_value()) return *v;
  }
  return std::nullopt;
}

std::string resolveMessage(const toolInput& in) { return firstNonBlank({&in.Message, &in.Prompt, &in.Task}); }

// A millisecond alias counts as soon as it is set, even to 0 or below, so that resolveAt gets to
// reject it with a clear error instead of the delay being ignored.
bool hasDelayInput(const toolInput& in) {
  return !base::IsBlank(in.After) || !base::IsBlank(in.Delay) || in.AfterMS || in.DelayMS || in.AfterMSAlt ||
         in.DelayMSAlt;
}

// Tells whether an at, every or cron input was given. resolveAt uses it to refuse such inputs
// beside a delay; every_ms 0 counts as given here too.
bool hasNonDelayScheduleInput(const toolInput& in) {
  return !firstNonBlank({&in.At, &in.RunAt, &in.RunAtAlt}).empty() ||
         !firstNonBlank({&in.Every, &in.Interval, &in.Duration}).empty() || in.EveryMS || in.EveryMSAlt ||
         !firstNonBlank({&in.CronExpr, &in.CronExprAlt}).empty();
}

// True for a lone timezone as well, so update must ask hasOnlyTimezoneScheduleInput first;
// otherwise a change of zone would replace the whole schedule with an empty one.
bool hasScheduleInput(const toolInput& in) {
  return !base::IsBlank(in.ScheduleKind) || hasNonDelayScheduleInput(in) || !base::IsBlank(in.Timezone) ||
         hasDelayInput(in);
}

bool hasOnlyTimezoneScheduleInput(const toolInput& in) {
  return !base::IsBlank(in.Timezone) && base::IsBlank(in.ScheduleKind) && !hasNonDelayScheduleInput(in) &&
         !hasDelayInput(in);
}

// An explicit max_runs of 0 counts as policy input, which lets an update lift an earlier limit.
bool hasPolicyInput(const toolInput& in) {
  return in.MaxRuns || in.MaxRunsAlt || !firstNonBlank({&in.EndsAt, &in.EndsAtAlt}).empty() ||
         !firstNonBlank({&in.OverlapPolicy, &in.OverlapPolicyAlt}).empty();
}

// Builds a complete policy from defaults, not a set of changes: what the call leaves out takes its
// default value. An update that gives only overlap_policy therefore also drops an earlier max_runs
// and ends_at.
base::Result<ExecutionPolicy> policyFromInput(const toolInput& in) {
  ExecutionPolicy p;
  if (std::string ends = firstNonBlank({&in.EndsAt, &in.EndsAtAlt}); !ends.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(ends);
    // The "{}" marks where the text of the cause goes in the wrapped message.
    if (!t) return tl::unexpected(base::Wrap(t.error(), "cron: invalid ends_at: {}"));
    p.EndsAt = *t;
  }
  p.MaxRuns = firstPresent({&in.MaxRuns, &in.MaxRunsAlt}).value_or(0);
  // When neither alias is given this passes an empty string, so normalizeOverlapPolicy also
  // settles what an absent policy means.
  base::Result<std::string> overlap = normalizeOverlapPolicy(firstNonBlank({&in.OverlapPolicy, &in.OverlapPolicyAlt}));
  if (!overlap) return tl::unexpected(overlap.error());
  p.OverlapPolicy = *overlap;
  return p;
}

// The at time of the inputs: now plus a relative delay, else the at text.
base::Result<std::string> resolveAt(base::Time now, const toolInput& in) {
  // Two ways of giving the delay are an error rather than a matter of precedence, even when they
  // agree, because a silent choice could put the run at a time the model did not mean.
  if (!base::IsBlank(in.After) && !base::IsBlank(in.Delay))
    return base::Err("cron: after and delay cannot both be set");
  std::string text = firstNonBlank({&in.After, &in.Delay});
  // Counts the aliases that are set, not their values: after_ms 10 with delayMs 10 makes 2 and is
  // refused.
  int ms_count = (in.AfterMS ? 1 : 0) + (in.DelayMS ? 1 : 0) + (in.AfterMSAlt ? 1 : 0) + (in.DelayMSAlt ? 1 : 0);
  if (ms_count > 1) return base::Err("cron: only one after_ms alias can be set");
  std::optional<std::int64_t> ms = firstPresent({&in.AfterMS, &in.DelayMS, &in.AfterMSAlt, &in.DelayMSAlt});
  if (!text.empty() && ms) return base::Err("cron: after and after_ms cannot both be set");
  std::optional<std::chrono::nanoseconds> delay;
  if (!text.empty()) {
    std::chrono::nanoseconds d{0};
    if (!base::ParseDuration(text, &d)) {
      base::Error cause(fmt::format("time: invalid duration {}", base::Quote(text)));
      return tl::unexpected(base::Wrap(cause, "cron: invalid after delay: {}"));
    }
    // Zero and negative delays parse as durations, so they are turned away here; "-1m" ends on
    // this line.
    if (d.count() <= 0) return base::Err("cron: after delay must be positive");
    delay = d;
  } else if (ms) {
    if (*ms <= 0) return base::Err("cron: after_ms delay must be positive");
    // Must come before the conversion below, which multiplies by 1000000 to reach nanoseconds and
    // would overflow on larger values.
    if (*ms > kMaxDelayMS) return base::Err("cron: after_ms delay is too large");
    delay = std::chrono::milliseconds(*ms);
  }
  // Without a delay the at text is passed on trimmed and unparsed, and it is empty when no at
  // alias was given. That is not an error here, since the schedule may be an every or cron one.
  if (!delay) return firstNonBlank({&in.At, &in.RunAt, &in.RunAtAlt});
  // From here on a delay is set, and it already fixes the one time of the run, so a second
  // schedule beside it would be ambiguous.
  if (hasNonDelayScheduleInput(in)) {
    return base::Err("cron: after cannot be combined with at, every, every_ms, or cron_expr");
  }
  // "after" is accepted as another word for "at" because the delay becomes an absolute time. The
  // error below quotes the kind as the model wrote it, so "Every" is shown with its capital.
  std::string kind = base::ToLowerASCII(base::TrimSpace(in.ScheduleKind));
  if (!kind.empty() && kind != "at" && kind != "after") {
    return base::Err("cron: schedule_kind must be empty, at, or after when using after, got {}", in.ScheduleKind);
  }
  // With now at 09:00:00Z and a delay of 30m the result is 09:30:00Z. From then on the job is an
  // ordinary at job, and nothing in the schedule says that it began as a delay.
  return now.Add(*delay).FormatRFC3339Nano();
}

// Fills in every schedule field that was given and then picks the kind. Fields that do not belong
// to the kind are kept: a cron_expr given with an at yields a cron schedule that still carries the
// at time.
base::Result<Schedule> scheduleFromInput(base::Time now, const toolInput& in) {
  base::Result<std::string> at = resolveAt(now, in);
  if (!at) return tl::unexpected(at.error());
  Schedule s;
  s.At = *at;
  s.Every = firstNonBlank({&in.Every, &in.Interval, &in.Duration});
  s.EveryMS = firstPresent({&in.EveryMS, &in.EveryMSAlt}).value_or(0);
  s.CronExpr = firstNonBlank({&in.CronExpr, &in.CronExprAlt});
  // A delay is counted from the service clock and already names an exact instant, so a zone given
  // with it is dropped.
  if (!hasDelayInput(in)) s.Timezone = base::TrimmedCopy(in.Timezone);
  // An explicit kind wins. Without one the order is cron expression, at, every, and since
  // resolveAt has filled At for a delay, a delay lands on at. With every_ms 0 alone no branch
  // applies and Kind keeps its default, which the service then refuses.
  if (!base::IsBlank(in.ScheduleKind)) {
    s.Kind = normalizeScheduleKind(in.ScheduleKind);
  } else if (!s.CronExpr.empty()) {
    s.Kind = kKindCron;
  } else if (!s.At.empty()) {
    s.Kind = kKindAt;
  } else if (!s.Every.empty() || s.EveryMS > 0) {
    s.Kind = kKindEvery;
  }
  return s;
}

// A borrowed pointer, null when the context carries no invocation. It does not keep the invocation
// alive, so use it only while the context is at hand and do not store it.
const agent::agent::Invocation* currentInvocation(const base::Context& ctx) {
  return agent::agent::InvocationFromContext(ctx).get();
}

// The id comes from the session, never from the arguments, so a model cannot name another user. A
// missing session and a blank id give different errors; the trimmed id is what ownedJob compares
// with.
base::Result<std::string> currentUserID(const base::Context& ctx) {
  std::shared_ptr<agent::agent::Invocation> inv = agent::agent::InvocationFromContext(ctx);
  if (!inv || !inv->session) return base::Err("cron: current user context is unavailable");
  std::string user = base::TrimmedCopy(inv->session->UserID());
  if (user.empty()) return base::Err("cron: current user id is unavailable");
  return user;
}

// Despite its name this does not look at the action: it only tells whether the call comes from
// inside a scheduled run, and Call adds the test of the action. The flag counts only as a JSON
// boolean true; the type is checked first because get<bool> would fail on any other type.
bool isScheduledRunMutation(const base::Context& ctx) {
  const agent::agent::Invocation* inv = currentInvocation(ctx);
  if (!inv) return false;
  auto it = inv->run_options.runtime_state.find(std::string(kStateScheduledRun));
  return it != inv->run_options.runtime_state.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Settles where the result of a job goes. Headless yields an empty target and excludes channel and
// target; otherwise ResolveTarget works from the context and the two inputs. Headless false is
// treated like headless left out.
base::Result<outbound::DeliveryTarget> resolveDelivery(const base::Context& ctx, const toolInput& in) {
  bool given = !base::IsBlank(in.Channel) || !base::IsBlank(in.Target);
  if (in.Headless.value_or(false)) {
    if (given) return base::Err("cron: headless jobs cannot set channel or target");
    return outbound::DeliveryTarget{};
  }
  base::Result<outbound::DeliveryTarget> target = outbound::ResolveTarget(ctx, in.Channel, in.Target);
  if (target) return target;
  // With an explicit channel or target the resolver's own error is the useful one. Without them
  // the failure lies in the current chat, so the message tells the model what it can pass instead.
  if (given) return target;
  return base::Err(
      "cron: current chat delivery target is unavailable; pass channel/target explicitly or set headless=true");
}

// The filter for list and clear. Giving neither channel nor target means no filter, unlike in
// resolveDelivery, where it means the current chat.
base::Result<std::optional<outbound::DeliveryTarget>> optionalScopeDelivery(const base::Context& ctx,
                                                                            const toolInput& in) {
  if (base::IsBlank(in.Channel) && base::IsBlank(in.Target)) return std::optional<outbound::DeliveryTarget>();
  base::Result<outbound::DeliveryTarget> target = outbound::ResolveTarget(ctx, in.Channel, in.Target);
  if (!target) return tl::unexpected(target.error());
  return std::optional<outbound::DeliveryTarget>(*target);
}

base::Result<std::string> resolveJobID(const toolInput& in) {
  std::string id = firstNonBlank({&in.JobID, &in.JobIDAlt});
  if (id.empty()) return base::Err("job_id is required");
  return id;
}

// Goes through encoded text to get from the form JobToJSON returns to a base::Json that can be
// nested in a result.
base::Json jobResult(const Job& job) { return base::Json::parse(base::EncodeJSON(JobToJSON(job))); }

// What a model adds or changes is the person's to see: the result says where.
constexpr std::string_view kJobsPageNote =
    "This job is shown to the person on the Jobs page as made by the model; they can pause or delete it there.";

// For add and update only; run changes nothing about who made the job, so it returns the plain
// jobResult.
base::Json madeJobResult(const Job& job) {
  base::Json out = jobResult(job);
  out["note"] = kJobsPageNote;
  return out;
}

// The conversation a tool call came from, for the job's origin.
std::string currentConversation(const base::Context& ctx) {
  // Gives an empty string rather than an error. Both callers have been through currentUserID
  // before, which fails without a session, so in practice the session is there.
  std::shared_ptr<agent::agent::Invocation> inv = agent::agent::InvocationFromContext(ctx);
  if (!inv || !inv->session) return "";
  return base::TrimmedCopy(inv->session->ID());
}

// The operations of one tool call. It holds references to the service, the context and the input,
// so it must not outlive the Call that made it.
class Dispatch {
 public:
  Dispatch(Service& svc, const base::Context& ctx, const toolInput& in) : svc_(svc), ctx_(ctx), in_(in) {}

  // List and clear share one method so that they choose jobs by the same user and filter: what a
  // clear removes is what a list with the same arguments shows.
  base::Result<base::Json> list(bool clear) {
    base::Result<std::string> user = currentUserID(ctx_);
    if (!user) return tl::unexpected(user.error());
    base::Result<std::optional<outbound::DeliveryTarget>> scope = optionalScopeDelivery(ctx_, in_);
    if (!scope) return tl::unexpected(scope.error());
    // Without a scope this is an empty target, which the service takes as all of the user's jobs.
    outbound::DeliveryTarget filter = scope->value_or(outbound::DeliveryTarget{});
    if (clear) {
      base::Result<int> removed = svc_.RemoveForUser(*user, filter);
      if (!removed) return tl::unexpected(removed.error());
      return base::Json{{"ok", true}, {"removed", *removed}};
    }
    base::Json jobs = base::Json::array();
    for (const Job& job : svc_.ListForUser(*user, filter)) jobs.push_back(jobResult(job));
    return base::Json{{"jobs", jobs}};
  }

  // Collects and checks everything before the single svc_.Add at the end, so a failure on the way
  // stores nothing. An empty message is not checked here but left to the service.
  base::Result<base::Json> add() {
    base::Result<std::string> user = currentUserID(ctx_);
    if (!user) return tl::unexpected(user.error());
    base::Result<ExecutionPolicy> policy = policyFromInput(in_);
    if (!policy) return tl::unexpected(policy.error());
    base::Result<Schedule> schedule = scheduleFromInput(svc_.Now(), in_);
    if (!schedule) return tl::unexpected(schedule.error());
    Job job;
    job.Name = in_.Name;
    job.Message = resolveMessage(in_);
    // The enabled argument is not read for a new job: even with "enabled": false it starts out
    // enabled.
    job.Enabled = true;
    job.Policy = *policy;
    job.UserID = *user;
    job.TimeoutSec = firstPresent({&in_.TimeoutSec, &in_.TimeoutSecAlt}).value_or(0);
    job.Schedule = *schedule;
    job.CreatedBy = kCreatedByModel;
    job.Conversation = currentConversation(ctx_);
    // A call made under a runtime profile records it on the job; without one the job has no
    // profile. A profile with a blank id is an error, as the reference would point at nothing.
    if (std::optional<runtimeprofile::Profile> p = runtimeprofile::ProfileFromContext(ctx_)) {
      RuntimeProfileRef ref{base::TrimmedCopy(p->ID), base::TrimmedCopy(p->Version), base::TrimmedCopy(p->AppName)};
      if (ref.ID.empty()) return base::Err("cron: runtime profile id is required");
      if (std::optional<runtimeprofile::Request> req = runtimeprofile::RequestFromContext(ctx_)) {
        ref.Channel = req->Channel;
        ref.TenantID = req->TenantID;
        ref.SessionID = req->SessionID;
      }
      job.Profile = ref;
    }
    base::Result<outbound::DeliveryTarget> delivery = resolveDelivery(ctx_, in_);
    if (!delivery) return tl::unexpected(delivery.error());
    job.Delivery = *delivery;
    base::Result<Job> stored = svc_.Add(job);
    if (!stored) return tl::unexpected(stored.error());
    return madeJobResult(*stored);
  }

  // Builds a patch in which only the given inputs are set, so the rest of the job stays. Name and
  // message count as given only when not empty, which means an update cannot blank them.
  base::Result<base::Json> update() {
    base::Result<Job> owned = ownedJob();
    if (!owned) return tl::unexpected(owned.error());
    Patch patch;
    if (!in_.Name.empty()) patch.Name = in_.Name;
    if (std::string message = resolveMessage(in_); !message.empty()) patch.Message = message;
    // Copied as an optional: unset stays unset, so an update that does not mention enabled neither
    // pauses nor resumes the job.
    patch.Enabled = in_.Enabled;
    // A zone alone patches just the zone and keeps kind and expression. Any other schedule input
    // builds a whole new schedule, in which nothing of the old one survives.
    if (hasOnlyTimezoneScheduleInput(in_)) {
      patch.ScheduleTimezone = base::TrimmedCopy(in_.Timezone);
    } else if (hasScheduleInput(in_)) {
      base::Result<Schedule> schedule = scheduleFromInput(svc_.Now(), in_);
      if (!schedule) return tl::unexpected(schedule.error());
      patch.Schedule = *schedule;
    }
    if (hasPolicyInput(in_)) {
      base::Result<ExecutionPolicy> policy = policyFromInput(in_);
      if (!policy) return tl::unexpected(policy.error());
      patch.Policy = *policy;
    }
    patch.TimeoutSec = firstPresent({&in_.TimeoutSec, &in_.TimeoutSecAlt});
    // Headless counts when it is present, not only when true: true empties the delivery, while
    // false without a channel or target resolves the current chat again.
    if (!in_.Channel.empty() || !in_.Target.empty() || in_.Headless) {
      base::Result<outbound::DeliveryTarget> delivery = resolveDelivery(ctx_, in_);
      if (!delivery) return tl::unexpected(delivery.error());
      patch.Channel = delivery->Channel;
      patch.Target = delivery->Target;
    }
    // A job the model changed (even one the person paused and it switched
    // back on) is the model's from then on.
    patch.CreatedBy = std::string(kCreatedByModel);
    patch.Conversation = currentConversation(ctx_);
    base::Result<Job> updated = svc_.Update(owned->ID, patch);
    if (!updated) return tl::unexpected(updated.error());
    return madeJobResult(*updated);
  }

  base::Result<base::Json> remove() {
    base::Result<Job> owned = ownedJob();
    if (!owned) return tl::unexpected(owned.error());
    if (base::Status st = svc_.Remove(owned->ID); !st) return tl::unexpected(st.error());
    return base::Json{{"ok", true}, {"job_id", owned->ID}};
  }

  base::Result<base::Json> run() {
    base::Result<Job> owned = ownedJob();
    if (!owned) return tl::unexpected(owned.error());
    // Returns the job as it stands once started, without waiting for the run to end; its status
    // then reads "running".
    base::Result<Job> started = svc_.RunNow(owned->ID);
    if (!started) return tl::unexpected(started.error());
    return jobResult(*started);
  }

 private:
  // The job, when it belongs to the current user; another user's job reads
  // exactly as one that does not exist.
  base::Result<Job> ownedJob() {
    // The job id is checked before the user, so a call without one reports "job_id is required"
    // first.
    base::Result<std::string> id = resolveJobID(in_);
    if (!id) return tl::unexpected(id.error());
    base::Result<std::string> user = currentUserID(ctx_);
    if (!user) return tl::unexpected(user.error());
    std::optional<Job> job = svc_.Get(*id);
    // Both cases share one message on purpose of keeping them alike: a different text would tell a
    // user that someone else's job id exists.
    if (!job || base::TrimmedCopy(job->UserID) != *user) return base::Err("cron: unknown job: {}", *id);
    return *job;
  }

  Service& svc_;
  const base::Context& ctx_;
  const toolInput& in_;
};

base::Json prop(std::string_view type, std::string_view description) {
  return base::Json{{"type", type}, {"description", description}};
}

}  // namespace

// Works in two passes: first the integer keys are checked by JSON type, then ReadJSONStrict fills
// the struct. The first pass gives integer keys an error that names the key and the type found.
base::Result<toolInput> decodeToolInput(const base::Json& args) {
  if (!args.is_null() && !args.is_object()) return base::Err("invalid args: want an object");
  if (args.is_object()) {
    for (const char* key : kIntegerKeys) {
      auto it = base::record_detail::FindKey(args, key, true);
      // The test is on the JSON type, not the value, so 2.0 is refused like 2.5 and "5". An
      // explicit null passes as if the key were absent.
      if (it != args.end() && !it->is_null() && !it->is_number_integer()) {
        return base::Err("invalid args: field {}: want integer, got {}", base::Quote(key), it->type_name());
      }
    }
  }
  toolInput in;
  if (base::Status st = base::ReadJSONStrict(args, in, base::KeyMatch::kIgnoreCase); !st) {
    return tl::unexpected(base::Wrap(st.error(), "invalid args: {}"));
  }
  return in;
}

std::shared_ptr<Tool> NewTool() { return std::make_shared<Tool>(); }

agent::model::ToolDeclaration Tool::Declaration() const {
  // It never changes and is asked for on every model call, so it is built once.
  static const agent::model::ToolDeclaration decl = [] {
    // These names must stay in step with Fields in the header, which does the decoding: a property
    // listed only here would be offered to the model but not read.
    base::Json props = {
        {"action", prop("string", "status, list, add, update, remove, clear, or run")},
        {"job_id", prop("string", "Job id for update, remove, or run.")},
        {"jobId", prop("string", "Alias for job_id.")},
        {"name", prop("string", "Optional human-readable job name.")},
        {"message",
         prop(
             "string",
             "Agent task prompt for the scheduled run. May use double-brace template placeholders from Cron: "
             "{{.Cron.RunIndex}}, {{.Cron.MaxRuns}}, {{.Cron.RemainingRuns}}, and {{if .Cron.IsFinalRun}}...{{end}}.")},
        {"prompt", prop("string", "Alias for message.")},
        {"task", prop("string", "Alias for message.")},
        {"enabled", prop("boolean", "Whether the job is enabled.")},
        {"schedule_kind",
         prop("string", "at, after, every, or cron. after is an alias for at when used with after or delay.")},
        {"at", prop("string", "RFC3339 timestamp for at schedules.")},
        {"run_at", prop("string", "Alias for at.")},
        {"runAt", prop("string", "Alias for at.")},
        {"every",
         prop("string", "Duration like 1m, 2h, or 24h for recurring jobs. Do not use for one-shot reminders.")},
        {"interval", prop("string", "Alias for every.")},
        {"duration", prop("string", "Alias for every.")},
        {"every_ms", prop("number", "Alias duration in milliseconds.")},
        {"everyMs", prop("number", "Alias for every_ms.")},
        {"after", prop("string",
                       "One-shot relative delay duration like 30m, 2h, or 24h. Creates an at schedule from the service "
                       "clock.")},
        {"delay", prop("string", "Alias for after.")},
        {"after_ms", prop("number", "Alias one-shot relative delay in milliseconds.")},
        {"delay_ms", prop("number", "Alias for after_ms.")},
        {"afterMs", prop("number", "Alias for after_ms.")},
        {"delayMs", prop("number", "Alias for after_ms.")},
        {"cron_expr", prop("string", "Cron expression with 5 or 6 fields.")},
        {"cronExpr", prop("string", "Alias for cron_expr.")},
        {"timezone",
         prop("string", "Optional IANA timezone for cron schedules. Ignored for relative after/delay schedules.")},
        {"max_runs",
         prop("number", "Optional maximum number of executions before the job disables itself. 0 means unlimited.")},
        {"maxRuns", prop("number", "Alias for max_runs.")},
        {"ends_at", prop("string", "Optional RFC3339 stop time. No run is scheduled at or after this time.")},
        {"endsAt", prop("string", "Alias for ends_at.")},
        {"overlap_policy", prop("string", "Optional overlap handling: skip or replace.")},
        {"overlapPolicy", prop("string", "Alias for overlap_policy.")},
        {"timeout_sec", prop("number", "Optional maximum runtime per job execution.")},
        {"timeoutSec", prop("number", "Alias for timeout_sec.")},
        {"channel", prop("string", "Optional delivery channel. Defaults to current chat channel when resolvable.")},
        {"target", prop("string", "Optional delivery target. Defaults to current chat target when resolvable.")},
        {"headless", prop("boolean", "When true, create or update a job without any delivery target.")},
    };
    std::string description =
        "Manage scheduled jobs. Use add for reminders, future work, or recurring reports. The message becomes a future "
        "agent turn. If channel/target are omitted when adding a job from chat, the final result is delivered back to "
        "the current chat when possible. For one-shot relative reminders, use after or delay instead of calculating "
        "an absolute at timestamp yourself. Use every only for recurring jobs, max_runs for bounded repeats, ends_at "
        "for a stop time, and overlap_policy to control what happens when one run is still busy. For per-run counters "
        "or final-run text, use double-brace template placeholders in message, such as {{.Cron.RunIndex}}, "
        "{{.Cron.MaxRuns}}, {{.Cron.RemainingRuns}}, and {{if .Cron.IsFinalRun}}...{{end}}. Do not hardcode counters "
        "like 1/5 into a repeating task. Listing and mutating jobs is scoped to the current user.";
    // Only action is required by the schema, since what else is needed depends on the action;
    // job_id, for instance, is demanded by resolveJobID.
    return agent::model::ToolDeclaration{
        .name = std::string(kToolName),
        .description = std::move(description),
        .input_schema =
            base::Json{{"type", "object"}, {"properties", props}, {"required", base::Json::array({"action"})}},
    };
  }();
  return decl;
}

base::Result<base::Json> Tool::Call(const base::Context& ctx, const base::Json& args) {
  // The shared pointer is held for the whole call, so the service Dispatch refers to stays alive
  // even if SetService swaps it meanwhile.
  std::shared_ptr<Service> svc = svc_.load();
  if (!svc) return base::Err("cron tool is not configured");
  base::Result<toolInput> in = decodeToolInput(args);
  if (!in) return tl::unexpected(in.error());
  std::string action = base::ToLowerASCII(base::TrimSpace(in->Action));
  // Keeps a scheduled run from adding or changing jobs, and so from multiplying itself. It names
  // the actions allowed, not those forbidden, so a new action is refused by default, and an
  // unknown one gets this error too.
  if (isScheduledRunMutation(ctx) && action != "status" && action != "list") {
    return base::Err("cron: scheduled runs cannot {} jobs", action);
  }
  Dispatch d(*svc, ctx, *in);
  // Status needs no user or session, unlike the other actions, which all go through currentUserID.
  if (action == "status") return svc->Status();
  if (action == "list") return d.list(false);
  if (action == "clear") return d.list(true);
  if (action == "add") return d.add();
  if (action == "update") return d.update();
  if (action == "remove" || action == "delete") return d.remove();
  if (action == "run") return d.run();
  // Quotes the action as the model wrote it, not the trimmed lower-case form that was compared.
  return base::Err("unsupported cron action: {}", in->Action);
}

}  // namespace brindell::service::work::cron
