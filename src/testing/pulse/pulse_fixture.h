// A test fixture with a private PulseAudio daemon running (see
// pulse_daemon.h): skipped, saying why, when the daemon's program is not
// installed; failed with the daemon's log when it does not start. A fixture
// that sets up more calls PulseTest::SetUp() first and stops when it skipped
// or failed:
//
//   void SetUp() override {
//     PulseTest::SetUp();
//     if (IsSkipped() || HasFatalFailure()) return;
//     ...
//   }
#pragma once

#include "testing/pulse/pulse_daemon.h"

#include <gtest/gtest.h>

#include <memory>

namespace brindell::testkit {

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PulseDaemon::Missing()) GTEST_SKIP() << *why;
    auto d = PulseDaemon::Start();
    ASSERT_TRUE(d) << d.error().message();
    pulse_ = std::move(*d);
  }

  std::unique_ptr<PulseDaemon> pulse_;
};

}  // namespace brindell::testkit
