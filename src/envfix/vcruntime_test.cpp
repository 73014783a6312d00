/*
 * Tests the runtime check with made-up probes, so no Windows libraries or registry are needed.
 * AllAt builds three healthy inspections, a test damages some of them, and Probes wraps them with
 * a registry answer and an elevation answer for Check. The tests pin the version comparison, the
 * priority of library issues over the registry, and which JSON keys appear. Two tests go further:
 * one reads through an in-memory registry and one uses this host's default probes.
 */
#include "envfix/vcruntime.h"

#include "platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brindell::envfix {
namespace {

using ::testing::ElementsAre;

// Equal to the required minimum, so the healthy cases also prove that the minimum itself is
// accepted.
constexpr vcRuntimeVersion kCurrent{14, 44, 35211, 0};

std::vector<vcRuntimeDLLInspection> AllAt(vcRuntimeVersion v) {
  std::vector<vcRuntimeDLLInspection> out;
  // The two empty braces are LoadErr and VersionErr, both unset, which makes each library count as
  // loaded and read.
  for (const auto& n : RequiredVCRuntimeDLLs()) out.push_back({n, "C:\\Windows\\System32\\" + n, v, {}, {}});
  return out;
}

VCRuntimeProbes Probes(std::vector<vcRuntimeDLLInspection> dlls,
                       base::Result<std::optional<std::uint64_t>> installed, base::Result<bool> elevated = false) {
  // The platform stays empty and applicable stays true, so Check fills in windows/amd64 and takes
  // the full path.
  VCRuntimeProbes p;
  // Each probe holds its own copy, so a test may change its list afterwards without affecting
  // probes already built.
  p.inspect = [dlls] { return dlls; };
  p.installed_value = [installed] { return installed; };
  p.is_elevated = [elevated] { return elevated; };
  return p;
}

TEST(VcRuntimeVersionTest, ComparesPartByPart) {
  EXPECT_EQ(kCurrent.String(), "14.44.35211.0");
  // The build is one lower, which decides before revision 99 is compared with 0.
  EXPECT_TRUE((vcRuntimeVersion{14, 44, 35210, 99}).lessThan(kCurrent));
  // Minor 50 beats 44, so the zero build does not make it older.
  EXPECT_FALSE((vcRuntimeVersion{14, 50, 0, 0}).lessThan(kCurrent));
  // The comparison is strict; otherwise a library exactly at the minimum would be reported as
  // outdated.
  EXPECT_FALSE(kCurrent.lessThan(kCurrent));
  EXPECT_TRUE((vcRuntimeVersion{13, 99, 65535, 65535}).lessThan(kCurrent));
}

TEST(VcRuntimeCheckTest, HealthyRuntime) {
  CheckResult r = Check(Probes(AllAt(kCurrent), std::optional<std::uint64_t>(1)));
  EXPECT_TRUE(r.VcRuntimeOK);
  EXPECT_FALSE(r.NeedRepair);
  EXPECT_TRUE(r.VcRedistInstalled);
  EXPECT_EQ(r.Platform, "windows/amd64");
  base::OrderedJson j = r;
  EXPECT_FALSE(j.contains("missing_dlls"));
  EXPECT_FALSE(j.contains("outdated_dlls"));
  EXPECT_FALSE(j.contains("vc_runtime_error"));
  EXPECT_FALSE(j.contains("elevated"));
  EXPECT_EQ(j["dll_versions"]["msvcp140.dll"], "14.44.35211.0");
  EXPECT_EQ(j["minimum_vc_runtime_version"], "14.44.35211.0");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order is that of the assignments in FillJSON. Elevated is false here and therefore has no
  // key.
  EXPECT_THAT(keys, ElementsAre("platform", "vc_runtime_ok", "vc_redist_installed", "minimum_vc_runtime_version",
                                "dll_versions", "dll_paths", "need_repair"));
}

TEST(VcRuntimeCheckTest, LibraryIssuesNeedRepair) {
  auto dlls = AllAt(kCurrent);
  // Index 2 is msvcp140.dll in the required order; the other two stay at the minimum and raise no
  // issue.
  dlls[2].Version = {14, 44, 35210, 99};
  CheckResult r = Check(Probes(dlls, std::optional<std::uint64_t>(1)));
  EXPECT_THAT(r.OutdatedDLLs, ElementsAre("msvcp140.dll"));
  EXPECT_TRUE(r.MissingDLLs.empty());
  EXPECT_EQ(r.VcRuntimeError, "msvcp140.dll version 14.44.35210.99 is older than required 14.44.35211.0");
  EXPECT_TRUE(r.NeedRepair);
  EXPECT_FALSE(r.VcRuntimeOK);

  // Starts again from healthy libraries, so the outdated one above does not add a third issue to
  // the text.
  dlls = AllAt(kCurrent);
  dlls[0].LoadErr = base::Error("The specified module could not be found.");
  dlls[0].Path.clear();
  // This library loaded, so it is not missing, and it has no known version, so it is not outdated;
  // it shows up in the error text alone.
  dlls[1].VersionErr = base::Error("version info is empty");
  r = Check(Probes(dlls, std::optional<std::uint64_t>(1)));
  EXPECT_THAT(r.MissingDLLs, ElementsAre("vcruntime140.dll"));
  EXPECT_EQ(r.VcRuntimeError,
            "vcruntime140.dll: The specified module could not be found.; vcruntime140_1.dll version: version info is "
            "empty");
  EXPECT_EQ(r.DLLVersions.size(), 1u);  // only msvcp140.dll was read whole
  EXPECT_EQ(r.DLLPaths.count("vcruntime140.dll"), 0u);
  EXPECT_TRUE(r.NeedRepair);
}

TEST(VcRuntimeCheckTest, RegistryDecidesWhenLibrariesAreFine) {
  struct Case {
    const char* name;
    base::Result<std::optional<std::uint64_t>> installed;
    bool ok, need, installed_flag;
    bool check_error;
  };
  // With healthy libraries, an absent or zero value asks for repair, while an unreadable one
  // passes and leaves only the error text.
  std::vector<Case> cases = {
      {"absent", std::optional<std::uint64_t>(), false, true, false, false},
      {"zero", std::optional<std::uint64_t>(0), false, true, false, false},
      {"unreadable", base::Result<std::optional<std::uint64_t>>(base::Err("Access is denied.")), true, false, false,
       true},
  };
  for (const auto& c : cases) {
    CheckResult r = Check(Probes(AllAt(kCurrent), c.installed));
    EXPECT_EQ(r.VcRuntimeOK, c.ok) << c.name;
    EXPECT_EQ(r.NeedRepair, c.need) << c.name;
    EXPECT_EQ(r.VcRedistInstalled, c.installed_flag) << c.name;
    EXPECT_EQ(!r.VcRedistCheckError.empty(), c.check_error) << c.name;
  }
}

TEST(VcRuntimeCheckTest, ElevationFields) {
  base::OrderedJson j = Check(Probes(AllAt(kCurrent), std::optional<std::uint64_t>(1), true));
  EXPECT_EQ(j["elevated"], true);
  // A failed elevation probe leaves Elevated false, which drops the key and writes the error
  // instead.
  j = Check(Probes(AllAt(kCurrent), std::optional<std::uint64_t>(1), base::Result<bool>(base::Err("no token"))));
  EXPECT_FALSE(j.contains("elevated"));
  EXPECT_EQ(j["elevation_check_error"], "no token");
}

TEST(VcRuntimeCheckTest, RegistryValueThroughThePlatformRegistry) {
  auto reg = std::make_shared<platform::MemoryRegistry>();
  auto read = RegistryInstalledValue(reg);
  // Nothing is stored yet, so the read succeeds with an empty optional.
  auto v = read();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  // The reader shares this registry, so the same function sees the new value on its next call.
  reg->SetInteger(std::string(kVC14RuntimeRegPath), "Installed", 1);
  v = read();
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 1u);
  // Text under the same name is not reported as not found, so the reader returns an error where
  // the absent value gave an empty optional.
  reg->SetString(std::string(kVC14RuntimeRegPath), "Installed", "yes");
  EXPECT_FALSE(read());
}

TEST(VcRuntimeCheckTest, ThisHostReportsNotApplicable) {
  CheckResult r = Check();
  // Holds because the default probes put a linux platform text into the result.
  EXPECT_NE(r.Platform, "windows/amd64");
  EXPECT_TRUE(r.VcRuntimeOK);
  EXPECT_FALSE(r.NeedRepair);
  EXPECT_EQ(r.VcRedistCheckError, NotApplicableText(r.Platform));
  EXPECT_TRUE(r.MissingDLLs.empty());
}

}  // namespace
}  // namespace brindell::envfix
