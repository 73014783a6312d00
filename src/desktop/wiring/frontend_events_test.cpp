/*
 * Runs the product's registration twice on a local registry, then tries names and types that must
 * be refused and checks that none of them changed what is stored.
 */
#include "desktop/wiring/frontend_events.h"

#include <gtest/gtest.h>

namespace brindell::desktop {
namespace {

TEST(FrontendEventTypesTest, RegistersOnceAndRefusesTheShellsNamesAndAnotherType) {
  // A local registry keeps the test apart from the one ProductEventTypes shares across the
  // process.
  FrontendEventTypes types;
  ASSERT_TRUE(RegisterProductEvents(types));
  ASSERT_TRUE(RegisterProductEvents(types)) << "the same pair again changes nothing";
  EXPECT_EQ(types.DataTypeOf("gateway:binding-session:event"), "BindingSessionEvent");
  struct Case {
    std::string name, type, error;
  };
  const std::vector<Case> refused = {
      {"gateway:binding-session:event", "QRCodeSession",
       "front-end event gateway:binding-session:event is already registered with data BindingSessionEvent"},
      {"application:started", "BindingSessionEvent", "front-end event application:started is one of the shell's own"},
      {"app:theme-changed", "Theme", "front-end event app:theme-changed is one of the shell's own"},
      {"", "X", "front-end event name is empty"},
  };
  for (const Case& c : refused) {
    auto st = types.Register(c.name, c.type);
    // A registration that wrongly succeeds yields "" here and so fails against the expected
    // message.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(types.DataTypeOf("gateway:binding-session:event"), "BindingSessionEvent");
  // A refused name must not be left behind in the map.
  EXPECT_FALSE(types.DataTypeOf("application:started"));
}

}  // namespace
}  // namespace brindell::desktop
