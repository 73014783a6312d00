// Eventually: how tests wait for what another thread or process brings
// about. Every wait has a deadline, so a test whose condition never comes
// fails instead of hanging; the default is generous for a loaded machine.
//
//   ASSERT_TRUE(brindell::testkit::Eventually([&] { return d->GetRunningTasks() > 0; }));
//
// A wait on slow work (a program's start, a model's load on an engine, an
// engine's answer) names its kind instead of a figure: its deadline is the
// kind's figure on a quiet machine times the load the run sees, and a
// time-out says what it waited for and the program's last log lines.
//
//   auto ran = testkit::WaitFor("the model running", testkit::Slow::kModelStart, running, log_tail);
//   ASSERT_TRUE(ran) << ran.error().message();
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brindell::testkit {

inline constexpr std::chrono::seconds kWaitLimit{20};

// Polls cond every interval until it holds or limit has passed (checking it
// once more then); returns whether it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// The slow work a test waits on, each with its deadline on a quiet machine
// (BaseDeadline).
enum class Slow {
  kProgramStart,  // a program or a tool server printing its address: 30 s
  kModelStart,    // a model loading on an engine until it serves: 120 s
  kEngineAnswer,  // one answer of an engine (a chat turn, a transcription): 60 s
  kBrowserRun,    // a browser script's whole run through the panel: 240 s
};

// The kind's deadline on a quiet machine.
std::chrono::milliseconds BaseDeadline(Slow kind);

// The factor deadlines grow by: the override when it is a positive number
// (BRINDELL_TEST_TIMEOUT_SCALE's text, null when unset; at most 100), else
// load over processors clamped to [1, 8].
double ScaleFor(double load, int processors, const char* override_text);
// ScaleFor of this moment: the one-minute load average, the processors this
// process may run on and BRINDELL_TEST_TIMEOUT_SCALE.
double LoadScale();

// base times LoadScale(), sampled now.
std::chrono::milliseconds Scaled(std::chrono::milliseconds base);
// The kind's deadline on this run, sampled now.
inline std::chrono::milliseconds Deadline(Slow kind) { return Scaled(BaseDeadline(kind)); }

// Polls cond until it holds or the kind's deadline (sampled at the start)
// has passed. On a time-out the error names what, the deadline and its
// factor, and the text log returns then (a program's last log lines).
base::Status WaitFor(std::string_view what, Slow kind, const std::function<bool()>& cond,
                     const std::function<std::string()>& log = nullptr,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace brindell::testkit
