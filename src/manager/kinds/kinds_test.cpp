// The program's kinds: every kind the manager registers gets a builder, and
// what a caller already gave the runtimes is kept.
#include "manager/kinds/kinds.h"

#include <gtest/gtest.h>

#include "manager/manager.h"

namespace brindell::manager {
namespace {

TEST(ProgramKinds, EveryKindTheManagerRegistersHasABuilder) {
  ManagerOptions options = WithProgramKinds({});
  ASSERT_TRUE(options.runtime_builders);
  const runtime::RuntimeBuilders builders = options.runtime_builders(options);
  for (const auto& kind : DefaultRuntimeKindOrder()) {
    auto it = builders.find(kind);
    EXPECT_TRUE(it != builders.end() && it->second) << kind;
  }
  EXPECT_TRUE(options.runtime_deps.new_runtime_logger);
  EXPECT_TRUE(options.runtime_deps.ensure_phison_ada_service);
}

TEST(ProgramKinds, KeepsTheRuntimeLoggerTheCallerGives) {
  ManagerOptions given;
  bool used = false;
  given.runtime_deps.new_runtime_logger = [&used](const config::LogConfig*, std::shared_ptr<logger::Writer>,
                                                  std::string_view) {
    used = true;
    return std::shared_ptr<logger::Logger>();
  };
  ManagerOptions options = WithProgramKinds(std::move(given));
  options.runtime_deps.new_runtime_logger(nullptr, nullptr, "");
  EXPECT_TRUE(used);
}

}  // namespace
}  // namespace brindell::manager
