// Eventually: how tests wait for what another thread or process brings
// about. Every wait has a deadline, so a test whose condition never comes
// fails instead of hanging; the default is generous for a loaded machine.
//
//   ASSERT_TRUE(brindell::testkit::Eventually([&] { return d->GetRunningTasks() > 0; }));
#pragma once

#include <chrono>
#include <functional>

namespace brindell::testkit {

inline constexpr std::chrono::seconds kWaitLimit{20};

// Polls cond every interval until it holds or limit has passed (checking it
// once more then); returns whether it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5));

}  // namespace brindell::testkit
