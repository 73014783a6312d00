/*
 * Checks in which order a CloseStack runs its closers, and when it runs none. Each closer appends
 * a name to a vector owned by the test, so one comparison shows both order and count. That vector
 * is declared before the stack and so outlives it, because the destructor may still run closers
 * that write to it.
 */
#include "base/sync/close_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::base {
namespace {

// Pushes one closer per name that records the name when it runs.
void PushAll(CloseStack& stack, std::vector<std::string>& closed, std::initializer_list<const char*> names) {
  for (const char* name : names) stack.Push([&closed, name] { closed.emplace_back(name); });
}

TEST(CloseStackTest, AFailedConstructionClosesNewestFirstAndOnce) {
  struct Case {
    const char* name;
    void (*end)(CloseStack&);  // what happens before the stack goes out of scope
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"left to the destructor", [](CloseStack&) {}, {"server", "store", "database"}},
      {"unwound, then destroyed", [](CloseStack& s) { s.Unwind(); }, {"server", "store", "database"}},
      {"unwound twice",
       [](CloseStack& s) {
         s.Unwind();
         s.Unwind();
       },
       {"server", "store", "database"}},
      {"released", [](CloseStack& s) { s.Release(); }, {}},
      {"released, then unwound",
       [](CloseStack& s) {
         s.Release();
         s.Unwind();
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> closed;
    {
      CloseStack stack;
      PushAll(stack, closed, {"database", "store"});
      stack.Push(nullptr);  // a step with nothing to close
      PushAll(stack, closed, {"server"});
      // Four pushes leave three closers: the null one was dropped, so Unwind, which is noexcept,
      // never calls an empty std::function.
      EXPECT_EQ(stack.size(), 3u);
      c.end(stack);
    }
    // Compared after the inner scope, so a closer run again by the destructor would show up as a
    // repeated name.
    EXPECT_EQ(closed, c.closed);
  }
}

TEST(CloseStackTest, ACloserPushedWhileUnwindingRunsNext) {
  std::vector<std::string> closed;
  CloseStack stack;
  PushAll(stack, closed, {"database"});
  stack.Push([&] {
    closed.emplace_back("runtime");
    // "runtime" is already off the stack here, so this lands on top of "database" and runs before
    // it.
    stack.Push([&] { closed.emplace_back("runtime's helper"); });
  });
  stack.Unwind();
  EXPECT_EQ(closed, (std::vector<std::string>{"runtime", "runtime's helper", "database"}));
  EXPECT_TRUE(stack.empty());
}

TEST(CloseStackTest, AMoveHandsTheClosersToTheNewOwner) {
  std::vector<std::string> closed;
  CloseStack owner;
  PushAll(owner, closed, {"old"});
  {
    CloseStack building;
    PushAll(building, closed, {"database", "store"});
    CloseStack moved(std::move(building));
    EXPECT_TRUE(building.empty());
    // The owner's own closers run before it takes the new ones.
    owner = std::move(moved);
    EXPECT_EQ(closed, std::vector<std::string>{"old"});
  }
  // building and moved are destroyed by now; had either kept its closers, "store" and "database"
  // would be listed already.
  EXPECT_EQ(closed, std::vector<std::string>{"old"});
  owner.Unwind();
  EXPECT_EQ(closed, (std::vector<std::string>{"old", "store", "database"}));
}

}  // namespace
}  // namespace brindell::base
