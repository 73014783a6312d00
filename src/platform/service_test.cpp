#include "platform/service.h"

#include "base/file.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace brindell::platform::service {
namespace {

struct SystemdFixture : ::testing::Test {
  fs::path dir;
  std::vector<std::vector<std::string>> calls;
  std::function<CommandResult(const std::vector<std::string>&)> handler;
  std::unique_ptr<ServiceManager> sm;

  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "service-test-XXXXXX").string();
    dir = mkdtemp(t.data());
    ASSERT_TRUE(base::WriteFileAtomic(dir / "systemctl", ""));
    SystemdOptions o;
    o.unit_dir = dir / "units";
    o.systemctl = dir / "systemctl";
    o.run = [this](const base::Context&, const fs::path&, const std::vector<std::string>& args)
        -> base::Result<CommandResult> {
      calls.push_back(args);
      CommandResult r;
      r.status.code = 0;
      if (handler) r = handler(args);
      return r;
    };
    sm = NewSystemdServiceManager(std::move(o));
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SystemdFixture, CreateWritesUnitReloadsAndEnables) {
  ASSERT_TRUE(sm->Create(base::Context(), "ada_service", "\"/opt/x y/ada.exe\" --rate 50%", true));
  auto text = base::ReadFile(dir / "units" / "ada_service.service");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExecStart=\"/opt/x y/ada.exe\" --rate 50%%\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"daemon-reload"}, {"enable", "ada_service.service"}}));

  auto again = sm->Create(base::Context(), "ada_service", "/x", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "service ada_service already exists");
}

TEST_F(SystemdFixture, QueryReportsRegisteredPathAndRunningState) {
  auto missing = sm->Query(base::Context(), "ada_service");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "service ada_service does not exist");

  ASSERT_TRUE(sm->Create(base::Context(), "ada_service", "\"/opt/r/ada.exe\" 100%", false));
  handler = [](const std::vector<std::string>&) {
    CommandResult r;
    r.status.code = 0;
    r.output = "active\n";
    return r;
  };
  auto q = sm->Query(base::Context(), "ada_service");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->running);
  EXPECT_EQ(q->binary_path, "\"/opt/r/ada.exe\" 100%");
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"is-active", "ada_service.service"}));

  handler = [](const std::vector<std::string>&) {
    CommandResult r;
    r.status.code = 3;
    r.output = "inactive\n";
    return r;
  };
  q = sm->Query(base::Context(), "ada_service");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->running);
}

TEST_F(SystemdFixture, DeleteRemovesUnitAndFailuresNameTheCommand) {
  ASSERT_TRUE(sm->Create(base::Context(), "ada_service", "/opt/ada.exe", true));
  calls.clear();
  ASSERT_TRUE(sm->Delete(base::Context(), "ada_service"));
  EXPECT_FALSE(fs::exists(dir / "units" / "ada_service.service"));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"disable", "ada_service.service"}, {"daemon-reload"}}));
  EXPECT_FALSE(sm->Delete(base::Context(), "ada_service"));

  handler = [](const std::vector<std::string>&) {
    CommandResult r;
    r.status.code = 5;
    r.output = "boom\n";
    return r;
  };
  auto st = sm->Start(base::Context(), "ada_service");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "systemctl start ada_service.service failed: exit status 5: boom");
}

TEST_F(SystemdFixture, NamesThatCouldLeaveTheUnitFolderAreRefused) {
  // A leading "-" would reach systemctl as an option ("-Hhost" runs it on another machine).
  for (const char* name : {"../evil", "a/b", "", ".hidden", "x y", "-Hhost", "--user"}) {
    auto st = sm->Create(base::Context(), name, "/bin/true", false);
    ASSERT_FALSE(st) << name;
    EXPECT_NE(st.error().message().find("invalid service name"), std::string::npos);
    EXPECT_FALSE(sm->Start(base::Context(), name)) << name;
    EXPECT_FALSE(sm->Stop(base::Context(), name)) << name;
    EXPECT_FALSE(sm->Query(base::Context(), name)) << name;
  }
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace brindell::platform::service
