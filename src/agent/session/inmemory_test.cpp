/*
 * Checks the in-memory service through its public interface: key validation, separation of
 * sessions by key, listing and deletion, and what appending an event does to a session's events
 * and state.
 */
#include "agent/session/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::agent::session {
namespace {

using base::Json;

TEST(InMemorySessionTest, KeysNeedAllThreePartsAndSeparateSessions) {
  auto svc = NewInMemoryService();
  base::Context ctx;
  // Each key lacks a different part, so dropping any one of the three checks in Validate fails the
  // test.
  for (Key bad : {Key{"", "u", "s"}, Key{"a", "", "s"}, Key{"a", "u", ""}}) {
    auto r = svc->CreateSession(ctx, bad, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "session key requires app name, user id and session id");
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidKey()));
  }
  ASSERT_TRUE(svc->CreateSession(ctx, {"app", "u1", "s1"}, {{"lang", "en"}}));
  ASSERT_TRUE(svc->CreateSession(ctx, {"app", "u1", "s2"}, {}));
  ASSERT_TRUE(svc->CreateSession(ctx, {"other", "u1", "s1"}, {}));
  auto got = svc->GetSession(ctx, {"app", "u1", "s1"});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->StateValue("lang"), "en");
  // Only the user id differs from a stored key; a missing session is a success holding null, not
  // an error.
  auto missing = svc->GetSession(ctx, {"app", "u2", "s1"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  auto listed = svc->ListSessions(ctx, "app", "u1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Index 1 is s2 because listing follows key order.
  EXPECT_EQ((*listed)[1]->ID(), "s2");
  ASSERT_TRUE(svc->DeleteSession(ctx, {"app", "u1", "s1"}));
  EXPECT_EQ(*svc->GetSession(ctx, {"app", "u1", "s1"}), nullptr);
}

TEST(InMemorySessionTest, StoresWholeEventsOnlyAndAppliesTheirStateDelta) {
  auto svc = NewInMemoryService();
  base::Context ctx;
  auto s = *svc->CreateSession(ctx, {"app", "u", "s"}, {});
  model::Response chunk;
  chunk.is_partial = true;
  ASSERT_TRUE(svc->AppendEvent(ctx, *s, event::New("inv", "agent", chunk)));
  event::Event ev = event::New("inv", "agent");
  ev.state_delta = {{"count", "3"}, {"raw", "not json"}};
  ASSERT_TRUE(svc->AppendEvent(ctx, *s, ev));
  // The partial chunk was accepted but not stored, so only the second event counts.
  EXPECT_EQ(s->EventCount(), 1u);
  EXPECT_EQ(s->StateValue("count"), 3);
  EXPECT_EQ(s->StateValue("raw"), "not json");
}

}  // namespace
}  // namespace brindell::agent::session
