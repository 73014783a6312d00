/*
 * Polls conditions against deadlines that stretch with the machine's load. WaitFor takes a kind's
 * base figure, multiplies it by LoadScale, hands the limit to Eventually and builds the error text
 * if that fails. LoadScale only gathers the load, the processor count and the environment's
 * override; ScaleFor decides from its arguments alone, so tests can feed it fixed figures.
 */
#include "testing/common/wait.h"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace brindell::testkit {
namespace {

constexpr double kMaxLoadScale = 8;
constexpr double kMaxOverride = 100;

// The processors sched_getaffinity leaves this process (a CTest slot, a
// taskset), else the online ones.
int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The one-minute load average; 0 when it cannot be read.
double LoadAverage() {
  double avg[1] = {0};
  return getloadavg(avg, 1) == 1 ? avg[0] : 0;
}

// base times scale, rounded up to the millisecond.
std::chrono::milliseconds Times(std::chrono::milliseconds base, double scale) {
  // Rounding up keeps a deadline from falling short: 1001 ms times 2.5 is 2502.5, which becomes
  // 2503.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(static_cast<double>(base.count()) * scale)));
}

}  // namespace

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  // The condition may have come true during the last sleep. This check also means cond runs once
  // even with a zero limit.
  return cond();
}

std::chrono::milliseconds BaseDeadline(Slow kind) {
  using std::chrono::seconds;
  switch (kind) {
    case Slow::kProgramStart: return seconds(30);
    case Slow::kModelStart:
      return seconds(120);
    case Slow::kEngineAnswer: return seconds(60);
    case Slow::kBrowserRun: return seconds(240);
  }
  return seconds(60);
}

double ScaleFor(double load, int processors, const char* override_text) {
  if (override_text != nullptr && *override_text != '\0') {
    char* end = nullptr;
    const double v = std::strtod(override_text, &end);
    // A text that is not a positive number is a typo, not a request for no
    // time at all: the load decides then.
    if (end != override_text && *end == '\0' && std::isfinite(v) && v > 0) return std::min(v, kMaxOverride);
  }
  if (processors < 1) processors = 1;
  // clamp would hand a NaN straight back, so it is caught first.
  if (!std::isfinite(load)) return 1;
  // Load 10 over 4 processors gives 2.5; 60 over 2 gives 30, cut to 8.
  return std::clamp(load / processors, 1.0, kMaxLoadScale);
}

double LoadScale() { return ScaleFor(LoadAverage(), UsableProcessors(), std::getenv("BRINDELL_TEST_TIMEOUT_SCALE")); }

std::chrono::milliseconds Scaled(std::chrono::milliseconds base) { return Times(base, LoadScale()); }

base::Status WaitFor(std::string_view what, Slow kind, const std::function<bool()>& cond,
                     const std::function<std::string()>& log, std::chrono::milliseconds interval) {
  // Sampled once, so the factor in the error is the one that set the limit.
  const double scale = LoadScale();
  const auto limit = Times(BaseDeadline(kind), scale);
  if (Eventually(cond, limit, interval)) return base::Ok();
  std::string why = fmt::format("waited {:.1f} s ({:.0f} s times the load factor {:.3g}) for {}, in vain",
                                static_cast<double>(limit.count()) / 1000,
                                static_cast<double>(BaseDeadline(kind).count()) / 1000, scale, what);
  // log is called only after a time-out, so it shows the state at the failure.
  if (log) why += "\nthe program's last log lines:\n" + log();
  return base::Err("{}", why);
}

}  // namespace brindell::testkit
