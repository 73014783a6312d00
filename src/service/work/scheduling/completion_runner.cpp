#include "service/work/scheduling/completion_runner.h"

#include "base/sync/task_group.h"
#include "logger/logger.h"
#include "service/work/memory/memory_extract.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace brindell::service::work {

namespace am = agent::model;
namespace ev = agent::event;

namespace {

// A finished run's session is looked for under the work service's
// application name, then under the framework runner's own.
constexpr std::string_view kCompletedSessionAppNames[] = {"Brindell", "work"};
constexpr std::chrono::seconds kCompletedSessionLoadTimeout{5};

}  // namespace

bool workEventHasFinalAssistant(const ev::Event& e) {
  if (!e.response) return false;
  const am::Response& r = *e.response;
  if (!r.done || r.is_partial || r.error || r.object == ev::kObjectError || r.choices.empty()) return false;
  const am::Choice& first = r.choices.front();
  if (!first.message.tool_calls.empty() || !first.delta.tool_calls.empty()) return false;
  for (const auto& c : r.choices) {
    if (c.message.role == am::kRoleAssistant) return true;
  }
  return false;
}

struct workCompletionRunner::Shared {
  explicit Shared(workCompletionRunnerOptions o) : options(std::move(o)) {}

  // Queues memory extraction for the session of a run that went well.
  void enqueueSuccessfulRun(const std::string& userID, const std::string& sessionID) const {
    const auto& o = options;
    if (!o.Background || !o.Sessions || sessionID.empty()) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kCompletedSessionLoadTimeout);
    const std::string user = userID.empty() ? o.UserID : userID;
    if (user.empty()) return;
    std::shared_ptr<agent::session::Session> found;
    std::optional<base::Error> last_error;
    for (std::string_view app : kCompletedSessionAppNames) {
      auto got = o.Sessions->GetSession(ctx, {.app_name = std::string(app), .user_id = user, .session_id = sessionID});
      if (!got) {
        last_error = got.error();
        continue;
      }
      last_error.reset();
      if (*got) {
        found = *got;
        break;
      }
    }
    if (last_error) {
      logger::Warnf("work: load completed session failed thread={} error_type={}", sessionID, workLogErrorType(*last_error));
      return;
    }
    if (!found) return;
    if (auto st = o.Background->EnqueueMemory(*found, o.MemoryLocal && o.MemoryLocal(), o.MemoryModelName); !st) {
      logger::Warnf("work: enqueue background memory failed thread={} run={} error_type={}", sessionID,
                    workMemoryRunID(found.get()), workLogErrorType(st.error()));
    }
  }

  const workCompletionRunnerOptions options;
  base::TaskGroup drains;  // reads abandoned inner runs to their end
};

workCompletionRunner::workCompletionRunner(workCompletionRunnerOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

base::Status workCompletionRunner::Close() { return shared_->options.Runner->Close(); }

base::Result<agent::runner::EventStream> workCompletionRunner::Run(const base::Context& ctx,
                                                                   const std::string& user_id,
                                                                   const std::string& session_id,
                                                                   am::Message message,
                                                                   const std::vector<agent::runner::RunOption>& options) {
  const auto& o = shared_->options;
  std::function<void()> end_foreground = o.Scheduler ? o.Scheduler->BeginForegroundRun() : [] {};
  auto inner = o.Runner->Run(ctx, user_id, session_id, std::move(message), options);
  if (!inner) {
    end_foreground();
    return tl::unexpected(inner.error());
  }
  auto source = std::make_shared<agent::runner::EventStream>(std::move(*inner));
  // A hand-off: the runner holds back nothing of the run's events.
  return agent::runner::EventStream::Start(
      ctx, 0,
      [shared = shared_, source, end_foreground, run_ctx = ctx, user_id, session_id](
          const base::Context& task_ctx, base::Channel<ev::Event>& out) {
        bool failed = false;
        bool final_answer = false;
        // The runner's own last event, which it sends only after the run
        // went through, reached the reader.
        bool completed = false;
        auto learn = [&] {
          if (!failed && final_answer && completed) shared->enqueueSuccessfulRun(user_id, session_id);
        };
        // The reader or the run's context is gone: let the inner run end on
        // its own. A reader may go as soon as it has the run's end (an HTTP
        // handler finishing its request), so a completed run is still
        // learned from; a run cut short is not.
        auto abandon = [&] {
          auto drain = [source] {
            while (source->Recv()) {
            }
          };
          if (!shared->drains.Spawn(drain)) drain();
          out.Close();
          end_foreground();
          learn();
        };
        while (true) {
          std::optional<ev::Event> e = source->Recv(task_ctx);
          if (!e) {
            if (!task_ctx.Done()) break;  // the run is over
            abandon();
            return;
          }
          failed = failed || e->IsError();
          final_answer = final_answer || workEventHasFinalAssistant(*e);
          const bool completion = e->response && e->response->object == ev::kObjectRunnerCompletion;
          if (!out.Send(task_ctx, std::move(*e))) {
            abandon();
            return;
          }
          completed = completed || completion;
        }
        // A stream that ended without the runner's completion (a stand-in
        // runner) counts as complete unless the run was cancelled.
        completed = completed || !run_ctx.Done();
        out.Close();
        end_foreground();
        learn();
      });
}

}  // namespace brindell::service::work
