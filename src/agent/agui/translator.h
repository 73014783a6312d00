// Translation of a run's framework events into AG-UI events. A translator
// lives for one run: the first output starts with RUN_STARTED, a completion
// ends with RUN_FINISHED, a failure with RUN_ERROR, and after either nothing
// more comes out. Wrappers (the panel's and the work page's translators)
// decorate the default one and see those two in its Translate output.
#pragma once

#include "agent/agui/event.h"
#include "agent/agui/input.h"
#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::agui {

struct TranslatorOptions {
  // The model's reasoning text becomes REASONING_* events (else it is dropped).
  bool reasoning_content = false;
  // Tool-call arguments stream as TOOL_CALL_ARGS while the model writes them
  // (else each call comes whole once the answer is complete).
  bool tool_call_arg_deltas = false;
  // Every event carries metadata {"source": {eventId, invocationId, author,
  // branch}} naming the framework event it came from.
  bool source_metadata = false;
};

class Translator {
 public:
  virtual ~Translator() = default;
  // The AG-UI events for ev, in order. An event that carries nothing (no
  // response, no state delta) yields only what the run owes so far: the
  // server passes one first so that RUN_STARTED goes out at once.
  virtual base::Result<std::vector<Event>> Translate(const base::Context& ctx, const event::Event& ev) = 0;
};

// The default translator of one run.
std::unique_ptr<Translator> NewTranslator(std::string thread_id, std::string run_id, TranslatorOptions options = {});

// Makes the translator of each run; the server calls it once per run.
using TranslatorFactory = std::function<base::Result<std::unique_ptr<Translator>>(
    const base::Context& ctx, const RunAgentInput& input, const TranslatorOptions& options)>;

}  // namespace brindell::agent::agui
