// Test kit of the persona console: a service over a temporary data folder
// with the in-memory keyring, a wall clock the test sets, and the warnings
// the service logs.
#pragma once

#include "base/file.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "logger/logger.h"
#include "platform/keyring.h"
#include "service/persona/persona_service.h"
#include "service/persona/rules.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::service::persona::testutil {

// Keeps the records logged through it.
class RecordingHandler : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == logger::Level::kWarn) out.push_back(r.message);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

// A keyring whose every call fails as the Secret Service does when none runs.
class UnavailableKeyring : public platform::Keyring {
 public:
  base::Result<std::string> Get(const std::string&, const std::string&) override { return Fail(); }
  base::Status Set(const std::string&, const std::string&, const std::string&) override { return Fail(); }
  base::Status Delete(const std::string&, const std::string&) override { return Fail(); }
  int calls = 0;

 private:
  tl::unexpected<base::Error> Fail() {
    ++calls;
    return base::Err(base::Error("keyring unavailable: no D-Bus session bus",
                                 std::string(platform::kKeyringUnavailableCode)));
  }
};

class PersonaTest : public ::testing::Test {
 protected:
  // 2024-05-06T07:08:09Z.
  static base::Time Start() { return base::Time::FromUnix(1714979289); }

  // A new service over the folder (the same keyring and log across calls).
  std::shared_ptr<PersonaService> NewService(std::shared_ptr<platform::Keyring> keyring = nullptr) {
    PersonaServiceOptions o;
    o.keyring = keyring ? keyring : keyring_;
    o.log = log_;
    o.now = [this] { return now_; };
    return NewPersonaService(dir_.str(), defaultPersonaConsoleState(now_), o);
  }
  // A service that has started; fails the test when start-up does.
  std::shared_ptr<PersonaService> Started(std::shared_ptr<platform::Keyring> keyring = nullptr) {
    auto svc = NewService(std::move(keyring));
    auto st = svc->ServiceStartup(ctx_);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return svc;
  }
  PersonaConsoleState State(PersonaService& svc) {
    auto s = svc.GetConsoleState(ctx_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : PersonaConsoleState{};
  }

  std::filesystem::path StateFile() const { return dir_.path() / "persona-os" / "state.json"; }
  void WriteStateFile(const std::string& text) {
    ASSERT_TRUE(base::MakeDirs(StateFile().parent_path()));
    ASSERT_TRUE(base::WriteFileAtomic(StateFile(), text));
  }
  std::string ReadStateFile() const {
    auto r = base::ReadFile(StateFile());
    return r ? *r : "<unreadable: " + r.error().message() + ">";
  }
  std::vector<std::string> Warnings() { return handler_->Warnings(); }

  // Saves a persona and an agent presenting it on platform; the agent's id.
  std::string AddAgent(PersonaService& svc, const std::string& name, const std::string& platform,
                       const std::string& persona_id = "") {
    AgentRecord a;
    a.Name = name;
    a.Platform = platform;
    a.PersonaID = persona_id;
    auto saved = svc.UpsertAgent(ctx_, a);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
    return saved ? saved->ID : "";
  }
  AgentRecord AgentOf(PersonaService& svc, const std::string& id) {
    for (const auto& a : State(svc).Agents) {
      if (a.ID == id) return a;
    }
    ADD_FAILURE() << "no agent " << id;
    return {};
  }

  testkit::TempDir dir_;
  base::Context ctx_;
  base::Time now_ = Start();
  std::shared_ptr<platform::MemoryKeyring> keyring_ = std::make_shared<platform::MemoryKeyring>();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(handler_);
};

}  // namespace brindell::service::persona::testutil
