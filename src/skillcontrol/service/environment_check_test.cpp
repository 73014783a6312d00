/*
 * Sends env.check and env.repair requests to a service wired to fake collaborators and compares
 * the JSON answers with fixed ids, statuses, codes and messages. A test first fills the fakes
 * (diagnosis checks, toolchain statuses, runtime and model records), then calls, then reads the
 * report by id, by category or in its own order. The fakes stay shared with the service, so a test
 * can alter one between two calls and expect the next answer to follow. Options must be set before
 * the first call, because the service is built from them. The repair tests add failing checks to
 * the same set-up and call resolveRepairIssues directly where the resolved list itself matters.
 */
#include "skillcontrol/service/environment_check.h"

#include "manifest/platform.h"
#include "skillcontrol/service/service.h"
#include "testing/skillcontrol/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brindell::skillcontrol {
namespace {

using environment::EnvironmentCheck;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The default device is an empty object, which sanitizeMap turns into null, so a check built
// without a device has no "device" key in the report.
EnvironmentCheck Check(std::string id, std::string category, std::string status, std::string repair = "none",
                       base::Json device = base::Json::object()) {
  EnvironmentCheck c;
  c.ID = std::move(id);
  c.Category = std::move(category);
  c.Status = std::move(status);
  // Copied from the member, because the parameter id has already been moved from. Title therefore
  // equals the id unless a test overwrites it.
  c.Title = c.ID;
  c.Repair = std::move(repair);
  c.Device = std::move(device);
  return c;
}

base::OrderedJson Toolchain(const std::string& kind, bool installed, const std::string& missing = "") {
  base::OrderedJson s{{"kind", kind}, {"version", "1"}, {"installed", installed}};
  // The key is left out rather than set to an empty text, so an installed toolchain looks like one
  // that gave no reason.
  if (!missing.empty()) s["missing"] = missing;
  return s;
}

class EnvCheckTest : public testkit::SkillServiceFixture {
 protected:
  // The base set-up runs first. The fakes are kept in members as well as in the options, so a test
  // can still change what they answer after the service holds them.
  void SetUp() override {
    SkillServiceFixture::SetUp();
    diagnoser_ = std::make_shared<testkit::FakeDiagnoser>();
    work_ = std::make_shared<testkit::FakeWorkRuntime>();
    // 1700000000 seconds is 2023-11-14T22:13:20Z, the text the sort test expects as the report's
    // time.
    diagnoser_->report.CheckedAt = base::Time::FromUnix(1700000000);
    extra_options_ = {WithEnvironmentDiagnoser(diagnoser_), WithWorkRuntimeProvider(work_)};
  }
  // The report's result of one "env.check"; fails the test on an error answer.
  base::OrderedJson CheckScope(std::optional<base::OrderedJson> input) {
    Response r = Call("env.check", std::move(input));
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. The error message is printed to show why the call was refused.
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
    return r.Result.value_or(base::OrderedJson());
  }
  // The report's checks by id.
  static std::map<std::string, base::OrderedJson> ByID(const base::OrderedJson& result) {
    // The map orders by id and keeps the last of two checks with the same id, so tests about order
    // or duplicates must read the report's array instead.
    std::map<std::string, base::OrderedJson> out;
    for (const auto& c : result["report"]["checks"]) out[c["id"].get<std::string>()] = c;
    return out;
  }
  static std::vector<std::string> Categories(const base::OrderedJson& result) {
    // The set drops repeats and sorts by name, which is why the expected lists below are
    // alphabetical whatever order the report has.
    std::set<std::string> seen;
    for (const auto& c : result["report"]["checks"]) seen.insert(c["category"].get<std::string>());
    return {seen.begin(), seen.end()};
  }

  std::shared_ptr<testkit::FakeDiagnoser> diagnoser_;
  std::shared_ptr<testkit::FakeWorkRuntime> work_;
};

TEST(EnvScopeTest, NormalisesAndRefuses) {
  struct Case {
    const char* in;
    const char* scope;
    bool ok;
  };
  // A refused scope is still handed back with ok false. "models,api" stays one unknown name,
  // because scopes, unlike repair issues, are not split at commas, and "gpu" is a check category
  // but no scope.
  const Case cases[] = {{"  Runtime ", "runtime", true}, {"", "all", true},     {" \t", "all", true},
                        {"WORK", "work", true},          {"api", "api", true},  {"gpu", "gpu", false},
                        {"models,api", "models,api", false}};
  for (const Case& c : cases) {
    auto [scope, ok] = normalizeEnvScope(c.in);
    EXPECT_EQ(scope, c.scope) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST_F(EnvCheckTest, ScopeDecidesTheFamiliesAndBadInputFailsFirst) {
  // Every family has something to report, so a category missing from an answer was left out by the
  // scope and not for lack of data.
  diagnoser_->report.Checks = {Check("vc_runtime", "runtime", "ok"), Check("gpu.none", "gpu", "info")};
  runtimes_->records = {testkit::RuntimeRecordJSON("llama.cpp", "installed")};
  models_->records = {testkit::ModelRecordJSON("m", "installed")};
  work_->statuses = {Toolchain("node", true)};

  EXPECT_EQ(CheckScope(base::OrderedJson{{"scope", "  Runtime "}})["scope"], "runtime");
  EXPECT_THAT(Categories(CheckScope(base::OrderedJson{{"scope", "  Runtime "}})), ElementsAre("runtime"));
  // A missing scope and a blank one must both act as "all".
  for (const auto& input : {base::OrderedJson::object(), base::OrderedJson{{"scope", "  "}}}) {
    base::OrderedJson all = CheckScope(input);
    EXPECT_EQ(all["scope"], "all");
    EXPECT_THAT(Categories(all), ElementsAre("api", "gpu", "models", "runtime"));
    // The provider does have a node status here, yet "all" leaves the toolchains out: they are
    // reported when "work" is asked for by name.
    EXPECT_EQ(ByID(all).count("work_runtime.node"), 0U);
  }
  base::OrderedJson work = CheckScope(base::OrderedJson{{"scope", "work"}});
  EXPECT_THAT(Categories(work), ElementsAre("work_runtime"));
  // Taken after the accepted calls. The same count after the refusals proves that bad input is
  // turned away before the machine is diagnosed.
  const int diagnoses = diagnoser_->calls;

  struct Refusal {
    std::optional<base::OrderedJson> input;
    const char* code;
    const char* message;
  };
  // The two codes differ on purpose: input that cannot be decoded is operation_failed, while
  // readable input with an unknown scope is invalid_request.
  const Refusal refusals[] = {
      {std::nullopt, "operation_failed", "invalid env check input: unexpected end of JSON input"},
      {base::OrderedJson{{"scope", "gpu"}}, "invalid_request",
       "scope must be one of: all, system, runtime, work, models, api"},
  };
  for (const Refusal& c : refusals) {
    Response r = Call("env.check", c.input);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Code, c.code);
    EXPECT_EQ(r.Error->Message, c.message);
  }
  // A number where text is expected fails in decoding. Just the prefix is compared, as the rest of
  // the message is the decoder's own wording.
  Response typed = Call("env.check", base::OrderedJson{{"scope", 5}});
  ASSERT_TRUE(typed.Error);
  EXPECT_THAT(typed.Error->Message, ::testing::StartsWith("invalid env check input: "));
  EXPECT_EQ(diagnoser_->calls, diagnoses);
}

TEST_F(EnvCheckTest, WorkScopeWithoutAProviderHasNoChecks) {
  // Replaces the options before the first call, so the service is built with a diagnoser and no
  // work provider. Unlike a missing diagnoser or model service, this yields no warning check: the
  // list is empty and the status "ok".
  extra_options_ = {WithEnvironmentDiagnoser(diagnoser_)};
  base::OrderedJson work = CheckScope(base::OrderedJson{{"scope", "work"}});
  EXPECT_THAT(work["report"]["checks"], IsEmpty());
  EXPECT_EQ(work["report"]["status"], "ok");
  EXPECT_EQ(work["summary"]["checks"], 0);
}

TEST_F(EnvCheckTest, ChecksSortByCategoryThenIDAndKeepFamilyOrderOnTies) {
  // Two checks with equal category and id differ in title alone, so only a stable sort is sure to
  // keep "first" ahead of "second".
  EnvironmentCheck first = Check("b", "runtime", "ok");
  first.Title = "first";
  EnvironmentCheck second = Check("b", "runtime", "ok");
  second.Title = "second";
  // The ids under "runtime" also pin byte order: "B" (66) comes before "b" (98), and both come
  // before "runtime.a". The system scope passes on whatever categories the diagnosis uses,
  // "runtime" included.
  diagnoser_->report.Checks = {Check("z", "gpu", "ok"), first, Check("runtime.a", "runtime", "ok"), second,
                               Check("a", "phison", "ok"), Check("B", "runtime", "ok")};
  base::OrderedJson r = CheckScope(base::OrderedJson{{"scope", "system"}});
  // Read from the array itself, because ByID would merge the two checks named "b" into one.
  std::vector<std::string> order;
  for (const auto& c : r["report"]["checks"]) order.push_back(c["category"].get<std::string>() + "/" +
                                                              c["id"].get<std::string>() + "/" +
                                                              c["title"].get<std::string>());
  EXPECT_THAT(order, ElementsAre("gpu/z/z", "phison/a/a", "runtime/B/B", "runtime/b/first", "runtime/b/second",
                                 "runtime/runtime.a/runtime.a"));
  // The diagnosis's time is the report's; its run id is not carried over.
  diagnoser_->report.RunID = "diagnosis-run";
  r = CheckScope(base::OrderedJson{{"scope", "system"}});
  EXPECT_EQ(r["report"]["checked_at"], "2023-11-14T22:13:20Z");
  EXPECT_NE(r["report"]["run_id"], "diagnosis-run");
  // Two equal requests must still get different run ids.
  EXPECT_NE(r["report"]["run_id"], CheckScope(base::OrderedJson{{"scope", "system"}})["report"]["run_id"]);
}

TEST_F(EnvCheckTest, ReportStatusCountAndSummary) {
  struct Case {
    std::vector<EnvironmentCheck> checks;
    const char* status;
    int automatic;
  };
  // The worst status wins, and "info" does not lift a report above "ok". In the last case four
  // checks give a count of 1: "a" is an error with automatic repair, "c" is an error but external,
  // and "d" is automatic but a mere warning.
  const Case cases[] = {
      {{Check("a", "x", "info"), Check("b", "x", "warning")}, "warning", 0},
      {{Check("a", "x", "ok"), Check("b", "x", "info")}, "ok", 0},
      {{Check("a", "x", "error", "automatic"), Check("b", "y", "warning"), Check("c", "y", "error", "external"),
        Check("d", "y", "warning", "automatic")},
       "error",
       1},
  };
  for (const Case& c : cases) {
    diagnoser_->report.Checks = c.checks;
    base::OrderedJson r = CheckScope(base::OrderedJson{{"scope", "system"}});
    EXPECT_EQ(r["report"]["status"], c.status);
    EXPECT_EQ(r["report"]["automatic_repair_count"], c.automatic);
    EXPECT_EQ(r["summary"]["checks"], c.checks.size());
  }
  // The fake still holds the last case's four checks: a and c are errors, b and d warnings, which
  // makes 2 and 2. By category, a is alone in "x" and the other three are in "y".
  base::OrderedJson r = CheckScope(base::OrderedJson{{"scope", "system"}});
  EXPECT_EQ(r["summary"]["by_status"], (base::OrderedJson{{"error", 2}, {"warning", 2}}));
  EXPECT_EQ(r["summary"]["by_category"], (base::OrderedJson{{"x", 1}, {"y", 3}}));
}

TEST_F(EnvCheckTest, DiagnosisDeviceMapsLoseSecretKeys) {
  // Keys are matched by substring after lower-casing, so "secretive" goes because it holds
  // "secret" and "KeyFile" because it holds "key". "drive_letter" holds none of the words and
  // stays.
  diagnoser_->report.Checks = {
      Check("phison_aicache", "phison", "ok", "none",
            base::Json{{"path", "D:\\"}, {"drive_letter", "D"}, {"API_TOKEN", "t"}, {"Mount_URL", "u"},
                       {"secretive", 1}, {"KeyFile", 2}}),
      Check("only_secrets", "phison", "ok", "none", base::Json{{"install_path", "/x"}}),
  };
  auto checks = ByID(CheckScope(base::OrderedJson{{"scope", "system"}}));
  EXPECT_EQ(checks["phison_aicache"]["device"], (base::OrderedJson{{"drive_letter", "D"}}));
  // When nothing is left the map becomes null, and the check then drops the "device" key instead
  // of showing an empty object.
  EXPECT_FALSE(checks["only_secrets"].contains("device"));
  EXPECT_TRUE(sanitizeMap(base::Json::object()).is_null());
  EXPECT_TRUE(sanitizeMap(nullptr).is_null());
}

TEST_F(EnvCheckTest, RuntimeFamilyFromRecordsAndUpdateAnswers) {
  // Each record claims version 1.0, so any other current version in the report must come from the
  // update answer.
  auto record = [](const std::string& type, const std::string& status) {
    base::OrderedJson r = testkit::RuntimeRecordJSON(type, status);
    r["installed_versions"] = {"1.0"};
    r["current_version"] = "1.0";
    return r;
  };
  base::OrderedJson with_variants = record("llama.cpp", "installed");
  // The list mixes a map with a hidden key, a number and a map without a variant id. The number is
  // dropped, "download_url" is cut, and the third element survives with its one visible key.
  with_variants["meta"] = {{"variants",
                            {{{"variant_id", "cuda"}, {"installed", true}, {"download_url", "https://x"}},
                             5,
                             {{"display_name", "CPU"}}}}};
  runtimes_->records = {with_variants, record("broken", "error"), record("busy", "installing"),
                        record("absent", "not_installed"), record("current", "installed")};
  // "broken" also has an update waiting, to show that its error status wins over the update
  // warning. "busy" and "absent" have no answer here.
  runtimes_->updates = {{"llama.cpp", {.Required = true, .LatestVersion = "2.0", .CurrentVersion = ""}},
                        {"broken", {.Required = true, .LatestVersion = "2.0", .CurrentVersion = "1.0"}},
                        {"current", {.Required = false, .LatestVersion = "", .CurrentVersion = "1.1"}}};
  auto checks = ByID(CheckScope(base::OrderedJson{{"scope", "runtime"}}));

  struct Case {
    const char* id;
    const char* status;
    const char* code;  // "" for none
    const char* detail;
  };
  const Case cases[] = {
      {"runtime.llama.cpp", "warning", "RUNTIME_UPDATE_AVAILABLE", "Runtime is installed but an update is available."},
      {"runtime.broken", "error", "RUNTIME_INSTALL_ERROR", "Runtime installation is in an error state."},
      {"runtime.busy", "info", "", "Runtime installation is in progress."},
      {"runtime.absent", "warning", "",
       "Runtime is not installed. Use `brindell skill env runtime install` when the user asks to install it."},
      {"runtime.current", "ok", "", "Runtime is installed."},
  };
  for (const Case& c : cases) {
    const base::OrderedJson& check = checks[c.id];
    EXPECT_EQ(check["status"], c.status) << c.id;
    // An absent error_code reads as an empty text, which lets the table mark "no code" that way.
    EXPECT_EQ(check.value("error_code", ""), c.code) << c.id;
    EXPECT_EQ(check["detail"], c.detail) << c.id;
    // Even the runtime in an error state offers no automatic repair, so env.repair cannot pick it.
    EXPECT_EQ(check["repair"], "none") << c.id;
  }
  const base::OrderedJson& llama = checks["runtime.llama.cpp"]["device"];
  EXPECT_EQ(llama["update_required"], true);
  EXPECT_EQ(llama["latest_version"], "2.0");
  EXPECT_EQ(llama["current_version"], "1.0");  // an empty answer leaves the record's
  EXPECT_EQ(checks["runtime.llama.cpp"]["title"], "llama.cpp runtime");
  EXPECT_EQ(llama["variants"], (base::OrderedJson{{{"installed", true}, {"variant_id", "cuda"}},
                                                  {{"display_name", "CPU"}}}));
  // A version in the update answer replaces the record's: 1.1 over 1.0.
  EXPECT_EQ(checks["runtime.current"]["device"]["current_version"], "1.1");
  EXPECT_EQ(checks["runtime.current"]["device"]["update_required"], false);
  // A failed update question leaves no "update_required".
  EXPECT_FALSE(checks["runtime.busy"]["device"].contains("update_required"));
  // A record without variant data still gets an empty array, so readers need not test for the key.
  EXPECT_EQ(checks["runtime.busy"]["device"]["variants"], base::OrderedJson::array());
}

TEST_F(EnvCheckTest, RuntimeAndModelFamiliesWithoutCollaboratorsOrListings) {
  {
    // The runtime collaborator is present but lists nothing, which is an "info" and not a fault.
    auto checks = ByID(CheckScope(base::OrderedJson{{"scope", "runtime"}}));
    ASSERT_EQ(checks.size(), 1U);
    EXPECT_EQ(checks["runtime.none"]["status"], "info");
    EXPECT_EQ(checks["runtime.none"]["detail"], "No enabled runtimes are available on this platform.");
  }
  // The listing error's own text becomes the detail here, whereas a failed toolchain listing is
  // reported with a fixed sentence.
  runtimes_->list_error = base::Error("manifest broken");
  auto listed = ByID(CheckScope(base::OrderedJson{{"scope", "runtime"}}));
  EXPECT_EQ(listed["runtime.list"]["detail"], "manifest broken");
  EXPECT_EQ(listed["runtime.list"]["error_code"], "RUNTIME_LIST_FAILED");

  // A service with no runtime or model collaborator and no options still answers: each missing one
  // becomes a check of its own, and api.local needs none of them.
  service_ = NewService(nullptr, nullptr, dir_.path(), bus_);
  auto bare = ByID(CheckScope(base::OrderedJson::object()));
  std::vector<std::string> ids;
  for (const auto& [id, c] : bare) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre("api.local", "models.service", "runtime.service", "system.diagnoser"));
  EXPECT_EQ(bare["system.diagnoser"]["status"], "warning");
  EXPECT_EQ(bare["models.service"]["detail"], "Model service is not available.");
  // The port is read from the configuration held by the runtime collaborator, as the local API
  // test shows, so without one the key is absent.
  EXPECT_FALSE(bare["api.local"]["device"].contains("port"));
}

TEST_F(EnvCheckTest, ModelSummaryCountsAndAbnormalEntries) {
  // One model of each kind: the error decides the summary's status, and both the failed and the
  // still downloading model count as abnormal, while the installed one does not.
  models_->records = {testkit::ModelRecordJSON("bad", "error"), testkit::ModelRecordJSON("ok", "installed"),
                      testkit::ModelRecordJSON("coming", "downloading", {"whisper.cpp"})};
  auto summary = ByID(CheckScope(base::OrderedJson{{"scope", "models"}}))["models.summary"];
  EXPECT_EQ(summary["status"], "error");
  EXPECT_EQ(summary["error_code"], "MODEL_INSTALL_ERROR");
  EXPECT_EQ(summary["device"]["total"], 3);
  EXPECT_EQ(summary["device"]["counts"], (base::OrderedJson{{"downloading", 1}, {"error", 1}, {"installed", 1}}));
  // Fatal, so that element 1 is not read from a shorter list.
  ASSERT_EQ(summary["device"]["abnormal"].size(), 2U);
  EXPECT_EQ(summary["device"]["abnormal"][1],
            (base::OrderedJson{{"inference_engines", {"whisper.cpp"}},
                               {"name", "coming"},
                               {"status", "downloading"},
                               {"type", "text-generation"}}));
  EXPECT_EQ(models_->Get(models_->filters).back(), "");

  // With no failed model left, one still installing lowers the summary to "info". Once all are
  // installed it is "ok".
  models_->records = {testkit::ModelRecordJSON("coming", "installing"), testkit::ModelRecordJSON("ok", "installed")};
  summary = ByID(CheckScope(base::OrderedJson{{"scope", "models"}}))["models.summary"];
  EXPECT_EQ(summary["status"], "info");
  models_->records = {testkit::ModelRecordJSON("ok", "installed")};
  summary = ByID(CheckScope(base::OrderedJson{{"scope", "models"}}))["models.summary"];
  EXPECT_EQ(summary["status"], "ok");
  EXPECT_EQ(summary["detail"], "1 models are known to Brindell.");
}

TEST_F(EnvCheckTest, WorkToolchainChecksAndTheirMissingReasons) {
  // Four statuses give three checks, since the blank kind is skipped. A reason that speaks of no
  // manifest for the platform, whatever its letter case, means unsupported: a warning without
  // repair. Any other missing toolchain is an error that can be repaired automatically.
  work_->statuses = {Toolchain("uv", true), Toolchain("node", false, "not installed"),
                     Toolchain("Git", false, "No Manifest for current platform"), Toolchain("  ", false)};
  auto checks = ByID(CheckScope(base::OrderedJson{{"scope", "work"}}));
  ASSERT_EQ(checks.size(), 3U);
  EXPECT_EQ(checks["work_runtime.uv"]["status"], "ok");
  EXPECT_EQ(checks["work_runtime.node"]["title"], "Node.js");
  EXPECT_EQ(checks["work_runtime.node"]["status"], "error");
  EXPECT_EQ(checks["work_runtime.node"]["repair"], "automatic");
  EXPECT_EQ(checks["work_runtime.node"]["error_code"], "WORK_RUNTIME_MISSING");
  // The kind is lower-cased for both id and title. "node" has a display title of its own, "git"
  // has none.
  EXPECT_EQ(checks["work_runtime.git"]["title"], "git");
  EXPECT_EQ(checks["work_runtime.git"]["status"], "warning");
  EXPECT_EQ(checks["work_runtime.git"]["repair"], "none");
  EXPECT_EQ(checks["work_runtime.git"]["error_code"], "WORK_RUNTIME_UNSUPPORTED");
  EXPECT_FALSE(checks["work_runtime.uv"].contains("device"));

  // The store's message must not reach the report, so the detail is compared with the fixed
  // sentence.
  work_->list_error = base::Error("work store locked");
  auto failed = ByID(CheckScope(base::OrderedJson{{"scope", "work"}}));
  EXPECT_EQ(failed["work_runtime.list"]["detail"], "Work runtime status could not be read.");
  EXPECT_EQ(failed["work_runtime.list"]["error_code"], "WORK_RUNTIME_LIST_FAILED");
}

TEST_F(EnvCheckTest, LocalAPICheckNamesThisHostAndTheConfiguredListener) {
  auto cfg = std::make_shared<config::Config>();
  cfg->API.Port = 8123;
  cfg->API.LanAccessible = true;
  runtimes_->config = cfg;
  auto api = ByID(CheckScope(base::OrderedJson{{"scope", "api"}}))["api.local"];
  // Taken from the running machine instead of a literal, so the test holds on every platform it is
  // built for.
  const manifest::Platform host = manifest::CurrentPlatform();
  EXPECT_EQ(api["device"]["platform"], host.os + "/" + host.arch);
  EXPECT_EQ(api["device"]["skill_control"], "connected");
  EXPECT_EQ(api["device"]["port"], 8123);
  EXPECT_EQ(api["device"]["lan_accessible"], true);
  EXPECT_EQ(api["device"]["host"], "0.0.0.0");
  // The test does not choose the run mode, so it accepts either value.
  EXPECT_TRUE(api["device"]["run_mode"] == "prod" || api["device"]["run_mode"] == "dev");
}

// Repair selection: the diagnosis fails two automatic items and one external.
class RepairSelectionTest : public EnvCheckTest {
 protected:
  // The base set-up must come first, because it creates the fakes filled here. Each way of not
  // being repairable is present: gpu.0 fails but needs outside help, gpu.1 is fine and uv is
  // installed.
  void SetUp() override {
    EnvCheckTest::SetUp();
    diagnoser_->report.Checks = {Check("vc_runtime", "runtime", "error", "automatic"),
                                 Check("phison_aicache", "phison", "error", "automatic"),
                                 Check("gpu.0", "gpu", "error", "external"), Check("gpu.1", "gpu", "ok")};
    work_->statuses = {Toolchain("node", false, "not installed"), Toolchain("uv", true)};
  }
};

TEST_F(RepairSelectionTest, RequestsResolveToSortedRepairableIDs) {
  struct Case {
    std::vector<std::string> issues;
    std::vector<std::string> selected;  // empty: refused
    const char* error;
  };
  // "auto" alone picks every automatic failure, but next to a named issue the name narrows the
  // choice. Naming a work_runtime id switches to the toolchains, so vc_runtime beside it is
  // dropped. Results come sorted, and " , " leaves no piece, just like an empty list.
  const Case cases[] = {
      {{"vc_runtime,phison_aicache"}, {"phison_aicache", "vc_runtime"}, ""},
      {{"AUTO"}, {"phison_aicache", "vc_runtime"}, ""},
      {{"auto", "vc_runtime"}, {"vc_runtime"}, ""},
      {{" VC_Runtime ", "vc_runtime,"}, {"vc_runtime"}, ""},
      {{"work_runtime.node", "vc_runtime"}, {"work_runtime.node"}, ""},
      {{" , "}, {}, "issues are required"},
      {{}, {}, "issues are required"},
      {{"gpu.0", "gpu.1"}, {}, "no automatic repairable issues selected"},
      {{"work_runtime.uv"}, {}, "no automatic repairable issues selected"},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.issues);
    auto got = Svc().resolveRepairIssues(base::Context(), c.issues);
    if (c.selected.empty()) {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message(), c.error) << what;
    } else {
      ASSERT_TRUE(got) << what << ": " << got.error().message();
      EXPECT_EQ(*got, c.selected) << what;
    }
  }
}

TEST_F(RepairSelectionTest, WorkScopeNeverAsksTheDiagnoser) {
  // Both ids could be repaired, yet the toolchain id decides the scope, so the count of diagnoses
  // must stay 0.
  auto got = Svc().resolveRepairIssues(base::Context(), {"work_runtime.node", "vc_runtime"});
  ASSERT_TRUE(got);
  EXPECT_EQ(diagnoser_->calls, 0);
}

TEST_F(RepairSelectionTest, RepairRefusalsCarryTheirCodes) {
  struct Case {
    std::optional<base::OrderedJson> input;
    const char* code;
    const char* message;
  };
  // The second case has neither confirmation nor a usable issue and must report the missing
  // confirmation. With apply set, the same blank issue fails as operation_failed, while an issue
  // that needs no repair is invalid_request.
  const Case cases[] = {
      {base::OrderedJson{{"issues", {"vc_runtime"}}}, "confirmation_required", "environment repair requires --apply"},
      {base::OrderedJson{{"issues", {" , "}}, {"apply", false}}, "confirmation_required",
       "environment repair requires --apply"},
      {std::nullopt, "operation_failed", "invalid env repair input: unexpected end of JSON input"},
      {base::OrderedJson{{"issues", {" , "}}, {"apply", true}}, "operation_failed", "issues are required"},
      {base::OrderedJson{{"issues", {"gpu.1"}}, {"apply", true}}, "invalid_request",
       "no automatic repairable issues selected"},
  };
  for (const Case& c : cases) {
    const std::string what = c.input ? c.input->dump() : "<none>";
    Response r = Call("env.repair", c.input);
    ASSERT_TRUE(r.Error) << what;
    EXPECT_EQ(r.Error->Code, c.code) << what;
    EXPECT_EQ(r.Error->Message, c.message) << what;
  }
  // Only the last case looked at the machine: confirmation comes before the issues.
  EXPECT_EQ(diagnoser_->calls, 1);
  // A refused repair must not leave an operation behind.
  EXPECT_THAT(Svc().operations()->list({}), IsEmpty());
}

}  // namespace
}  // namespace brindell::skillcontrol
