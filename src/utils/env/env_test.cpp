#include "utils/env/env.h"

#include "platform/hardware/perf.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brindell::utils::env {
namespace {

std::string Root(const char* name) { return std::string(BRINDELL_TESTDATA_DIR) + "/" + name; }

std::vector<std::string> WindowsEnvironment() {
  return {"ALLUSERSPROFILE=C:\\ProgramData", "APPDATA=C:\\Users\\u\\AppData\\Roaming", "COMSPEC=C:\\Windows\\system32\\cmd.exe",
          "HOMEDRIVE=C:", "HOMEPATH=\\Users\\u", "LOCALAPPDATA=C:\\Users\\u\\AppData\\Local",
          "NUMBER_OF_PROCESSORS=16", "OS=Windows_NT", "Path=C:\\Windows", "PATHEXT=.COM;.EXE",
          "PROCESSOR_ARCHITECTURE=AMD64", "ProgramFiles=C:\\Program Files", "ProgramFiles(x86)=C:\\Program Files (x86)",
          "PUBLIC=C:\\Users\\Public", "SystemDrive=C:", "SystemRoot=C:\\Windows", "TEMP=", "TMP=C:\\Temp",
          "USERDOMAIN=PC", "USERNAME=u", "USERPROFILE=C:\\Users\\u", "WINDIR=C:\\Windows", "UNRELATED=1"};
}

TEST(GetMustEnvsTest, WindowsNamesInOrderWithTheirSpelling) {
  std::vector<std::string> envs = GetMustEnvsFrom(WindowsEnvironment());
  ASSERT_EQ(envs.size(), 22u);  // no PSModulePath
  EXPECT_EQ(envs[0], "ALLUSERSPROFILE=C:\\ProgramData");
  EXPECT_EQ(envs[2], "ComSpec=C:\\Windows\\system32\\cmd.exe");
  EXPECT_EQ(envs[8], "PATH=C:\\Windows");
  EXPECT_EQ(envs[12], "PROGRAMFILES(X86)=C:\\Program Files (x86)");
  EXPECT_EQ(envs[16], "TEMP=");  // set to empty still counts
  EXPECT_EQ(envs.back(), "windir=C:\\Windows");
  for (const auto& e : envs) EXPECT_NE(e, "UNRELATED=1");
}

TEST(GetMustEnvsTest, LinuxNamesAndXdgFollow) {
  std::vector<std::string> envs =
      GetMustEnvsFrom({"XDG_RUNTIME_DIR=/run/user/1000", "HOME=/home/u", "PATH=/usr/bin", "path=/other",
                       "LANG=C.UTF-8", "XDG_CONFIG_HOME=/home/u/.config", "home=/nope", "LD_LIBRARY_PATH=/opt/lib",
                       "TMPDIR=/tmp", "USER=u", "SHELL=/bin/bash", "XDG_CONFIG_HOME=/dup"});
  EXPECT_EQ(envs, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "USER=u", "LANG=C.UTF-8", "TMPDIR=/tmp",
                                            "LD_LIBRARY_PATH=/opt/lib", "XDG_CONFIG_HOME=/home/u/.config",
                                            "XDG_RUNTIME_DIR=/run/user/1000"}));
}

TEST(GetMustEnvsTest, ProcessEnvironment) {
  ASSERT_EQ(setenv("XDG_BRINDELL_TEST", "x", 1), 0);
  std::vector<std::string> envs = GetMustEnvs();
  unsetenv("XDG_BRINDELL_TEST");
  EXPECT_NE(std::find(envs.begin(), envs.end(), "XDG_BRINDELL_TEST=x"), envs.end());
  EXPECT_NE(std::find_if(envs.begin(), envs.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            envs.end());
}

TEST(MemoryStatusTest, FromMeminfo) {
  MemoryStatus s = GetMemoryStatusFrom(Root("proc"));
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.total, 32ULL << 30);
  EXPECT_EQ(s.available, 24ULL << 30);
  EXPECT_EQ(s.used, 8ULL << 30);
  EXPECT_DOUBLE_EQ(TotalRAMGB(s.total), 32.0);

  // Kernels without MemAvailable: free plus buffers and page cache.
  MemoryStatus old = GetMemoryStatusFrom(Root("proc-old"));
  EXPECT_EQ(old.available, (256ULL + 128 + 512) << 20);

  MemoryStatus odd = GetMemoryStatusFrom(Root("proc-broken"));
  EXPECT_TRUE(odd.ok);
  EXPECT_EQ(odd.used, 0u);  // available above total

  MemoryStatus none = GetMemoryStatusFrom(Root("no-such-root"));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.total, 0u);
  EXPECT_DOUBLE_EQ(TotalRAMGB(0), 16.0);
}

TEST(MemoryStatusTest, RealMachine) {
  MemoryStatus s = GetMemoryStatus();
  ASSERT_TRUE(s.ok);
  EXPECT_GT(s.total, 0u);
  EXPECT_LE(s.used, s.total);
  EXPECT_EQ(GetTotalRAM(), s.total);
  EXPECT_GT(GetTotalRAMGB(), 0.0);
}

TEST(PerfProbesTest, SystemTimesAndProcessor) {
  auto t = platform::ReadSystemTimes(Root("proc"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user, 10132153u + 290696u);
  EXPECT_EQ(t->idle, 46828483u + 16683u);
  EXPECT_EQ(t->kernel, 3084719u + 0u + 25195u + 0u + t->idle);  // kernel time includes idle time
  EXPECT_FALSE(platform::ReadSystemTimes(Root("no-such-root")));

  platform::CpuDescription d = platform::ReadCpuDescription(Root("proc"));
  EXPECT_EQ(d.model_name, "13th Gen Intel(R) Core(TM) i9-13900K");
  EXPECT_EQ(d.vendor, "GenuineIntel");
  EXPECT_EQ(d.identifier, "Intel64 Family 6 Model 183 Stepping 1");
  EXPECT_EQ(d.frequency_mhz, 2995);
  EXPECT_TRUE(platform::ReadSystemTimes());  // this machine
  EXPECT_GE(platform::LogicalProcessorCount(), 1);
}

}  // namespace
}  // namespace brindell::utils::env
