// ProgressEmitter: how a summarisation reports its steps to whoever waits for
// it (the progress stream of the HTTP routes, or nobody). The calls of one
// run never overlap, but a failed section is reported from its own task's
// thread, so an implementation must not depend on the calling thread.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "service/summary/records/records.h"

#include <string_view>

namespace brindell::service::summary {

// The steps of a staged run, in order.
inline constexpr std::string_view kStepOutline = "outline";
inline constexpr std::string_view kStepDetailed = "detailed";
inline constexpr std::string_view kStepKeywords = "keywords";
inline constexpr std::string_view kStepCitations = "citations";

class ProgressEmitter {
 public:
  virtual ~ProgressEmitter() = default;
  virtual void EmitStepStart(std::string_view step) = 0;
  // Intermediate data of a running step (a failed detailed section).
  virtual void EmitStepData(std::string_view step, const base::OrderedJson& data) = 0;
  // The step's result value.
  virtual void EmitStepDone(std::string_view step, const base::OrderedJson& result) = 0;
  // fallback: a stand-by result takes the step's place and the run goes on.
  virtual void EmitStepError(std::string_view step, const base::Error& err, bool fallback) = 0;
  // Once per successful run, right before EmitDone.
  virtual void EmitFinal(const SummaryResponse& response) = 0;
  virtual void EmitDone() = 0;
};

// Stands in when the caller gives no emitter.
class noopEmitter final : public ProgressEmitter {
 public:
  void EmitStepStart(std::string_view) override {}
  void EmitStepData(std::string_view, const base::OrderedJson&) override {}
  void EmitStepDone(std::string_view, const base::OrderedJson&) override {}
  void EmitStepError(std::string_view, const base::Error&, bool) override {}
  void EmitFinal(const SummaryResponse&) override {}
  void EmitDone() override {}
};

}  // namespace brindell::service::summary
