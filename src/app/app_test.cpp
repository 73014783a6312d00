// The contract records, the factory registry, settings, the log writer, the
// uninstaller search and the endpoint files.
#include "app/app.h"
#include "app/base_app.h"
#include "app/log_writer.h"
#include "app/settings.h"
#include "app/test_util.h"
#include "app/uninstall.h"
#include "base/file.h"
#include "base/text/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace brindell::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::TempDir;
using testutil::WriteFile;

// Keeps only the permission bits, so a result compares directly with an octal mode such as 0600.
// The zeroed struct makes a file that cannot be read by stat yield 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Both factories count their calls, which shows that a replaced factory is dropped and that a
// failed lookup runs nothing.
TEST(FactoryManagerTest, LaterRegistrationWinsAndUnknownNamesCallNothing) {
  FactoryManager f;
  int first = 0, second = 0;
  f.Register("x", [&](const manifest::AppManifest&, const std::string&, const std::string&, const std::string&) {
    ++first;
    return std::shared_ptr<App>();
  });
  f.Register("x", [&](const manifest::AppManifest&, const std::string&, const std::string&, const std::string&) {
    ++second;
    return std::shared_ptr<App>();
  });
  // The factory returns a null application, yet the Result still holds a value: this checks the
  // lookup, not the pointer inside.
  ASSERT_TRUE(f.Create("x", {}, "i", "d", "l"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  auto missing = f.Create("nope", {}, "i", "d", "l");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "app factory not found: nope");
  EXPECT_EQ(second, 1);
}

// Tells apart the three ways of showing nothing: null for capabilities, [] for UI modes, and no
// key at all for the rest.
TEST(AppInfoTest, EmptyListsAndAbsentFieldsSerialiseAsTheWireExpects) {
  AppInfo info;
  info.Name = "a";
  info.InstallStatus = "not_installed";
  info.RunStatus = "stopped";
  nlohmann::ordered_json j = info;
  EXPECT_TRUE(j["capabilities"].is_null());
  EXPECT_EQ(j["ui_modes"], nlohmann::ordered_json::array());
  for (const char* key : {"pids", "start_time", "last_health_check", "meta"}) EXPECT_FALSE(j.contains(key)) << key;

  // One mode with an endpoint and one without, so that the key is seen to depend on each mode
  // separately.
  info.UIModes = {UIMode{"web", {{"en", "Web"}}, "http://127.0.0.1:3000/"}, UIMode{"desktop", {}, ""}};
  j = info;
  EXPECT_EQ(j["ui_modes"][0]["endpoint"], "http://127.0.0.1:3000/");
  EXPECT_FALSE(j["ui_modes"][1].contains("endpoint"));
}

TEST(SettingsTest, LoadMergesTheFileOverValuesInMemory) {
  TempDir dir;
  Config c(dir.path().string());
  ASSERT_TRUE(c.Load());  // no file: nothing changes, no error
  c.Set("a", "x");
  c.Set("b", true);
  // The file replaces "a", adds "f" and "s" and does not mention "b", which must therefore keep
  // its value from memory.
  WriteFile(dir / "config.json", R"({"a": 1, "f": 2.9, "s": "5"})");
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.GetInt("a"), 1);
  EXPECT_TRUE(c.GetBool("b"));
  // Reading a number as an integer cuts the fraction: 2.9 gives 2, not 3.
  EXPECT_EQ(c.GetInt("f"), 2);
  // Getters do not convert between text and numbers: the text "5" reads as 0 here, and the number
  // 1 reads as an empty string below.
  EXPECT_EQ(c.GetInt("s"), 0);
  EXPECT_EQ(c.GetString("a"), "");

  // Valid JSON that is not an object is refused with the same message prefix as a parse failure.
  WriteFile(dir / "config.json", "[1]");
  auto bad = c.Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "failed to unmarshal config: "));
}

// A registered default fills a gap only. "k" was set before and keeps "mine", "n" had no value and
// takes 3, and both get a description.
TEST(SettingsTest, RegisterKeepsAnExistingValue) {
  Config c("unused");
  c.Set("k", "mine");
  c.RegisterConfig("k", "K", "string", "default", {}, "", false, std::nullopt, std::nullopt);
  c.RegisterConfig("n", "N", "number", 3, {}, "", false, 0.0, 10.0);
  EXPECT_EQ(c.GetString("k"), "mine");
  EXPECT_EQ(c.GetInt("n"), 3);
  EXPECT_EQ(c.GetMetas().size(), 2u);
}

TEST(SettingsTest, SecretsAreStoredPrivatelyAndShownMasked) {
  TempDir dir;
  Config c((dir.path() / "data").string());
  // The data folder does not exist yet, so Save has to create it; with no values it writes an
  // empty object.
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(base::ReadFile(dir / "data/config.json").value(), "{}");

  const std::string key = "sk-live-0123456789abcdef";
  // Two keys with secret values and one plain name, so that masking can be seen to leave ordinary
  // settings alone.
  c.SetAll(json{{"api_key", key}, {"model_api_key", key}, {"name", "n"}});
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(ModeOf(dir / "data/config.json"), 0600u);

  json shown = c.GetAllMasked();
  EXPECT_NE(shown["api_key"], key);
  // The middle of the key must be gone. Checking only that the shown text differs would also pass
  // if most of the key were still readable.
  EXPECT_EQ(shown["api_key"].get<std::string>().find("0123456789"), std::string::npos);
  EXPECT_EQ(shown["name"], "n");

  // The settings form sends back what it was shown: the real key stays.
  c.SetAll(shown);
  EXPECT_EQ(c.GetString("api_key"), key);
  // A value that is not the masked form of the stored key counts as a new key and replaces it.
  c.SetAll(json{{"api_key", "sk-new-key-value-000000"}});
  EXPECT_EQ(c.GetString("api_key"), "sk-new-key-value-000000");
}

TEST(LogWriterTest, KeepsCompleteTrimmedLinesOnly) {
  TempDir dir;
  auto w = NewAppLogWriter(dir.path().string(), "demo").value();
  // "a" is complete once its line feed arrives and loses the carriage return; "b" has no line end
  // yet and must stay out of the recent lines.
  ASSERT_TRUE(w->Write("a\r\nb"));
  EXPECT_EQ(w->RecentLines(), std::vector<std::string>{"a"});
  // The first line feed completes the waiting "b". The lines after it are empty once trimmed and
  // are dropped.
  ASSERT_TRUE(w->Write("\n\n   \n\r\n"));
  EXPECT_EQ(w->RecentLines(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w->GetLogFilePath(), dir / "apps/demo/demo.log");
  // Trimming affects the recent lines only; the file holds the bytes exactly as they were written.
  EXPECT_EQ(base::ReadFile(w->GetLogFilePath()).value(), "a\r\nb\n\n   \n\r\n");
}

TEST(LogWriterTest, RingKeepsTheLast512LinesOldestFirst) {
  TempDir dir;
  auto w = NewAppLogWriter(dir.path().string(), "demo").value();
  // Writes "0" to "512", which is 513 lines, one more than the ring holds, so just "0" is pushed
  // out.
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(w->Write(std::to_string(i) + "\n"));
  auto lines = w->RecentLines();
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(lines.front(), "1");
  EXPECT_EQ(lines.back(), "512");
}

TEST(LogWriterTest, RotationKeepsThePreviousRunAndEmptiesTheRing) {
  TempDir dir;
  auto w = NewAppLogWriter(dir.path().string(), "demo").value();
  ASSERT_TRUE(w->Write("first run\n"));
  // Rotation moves the current log to the "-prev" name and starts afresh, so later writes do not
  // mix with the earlier run.
  ASSERT_TRUE(w->RotateLog());
  EXPECT_TRUE(w->RecentLines().empty());
  EXPECT_EQ(base::ReadFile(dir / "apps/demo/demo-prev.log").value(), "first run\n");
  ASSERT_TRUE(w->Write("second\n"));
  EXPECT_EQ(base::ReadFile(dir / "apps/demo/demo.log").value(), "second\n");
}

TEST(UninstallTest, OnlyTopLevelOrDeclaredUninstallersAreRun) {
  TempDir dir;
  std::string app = dir / "app";
  // Deep in a downloaded tree, a program named like an uninstaller is not ours to run.
  WriteFile(app + "/sub/unins000.exe", "#!/bin/sh\ntouch \"$0.ran\"\n", 0755);
  // The search does not descend into subfolders, so the program in "sub" is not found.
  EXPECT_FALSE(findUninstaller(app));
  WriteFile(app + "/tools/remove-me", "x", 0755);
  // A declared path may lie in a subfolder and need not look like an uninstaller's name.
  EXPECT_EQ(findUninstaller(app, "tools/remove-me"), app + "/tools/remove-me");
  // This path leads back into the application folder, yet it is refused for going through "..".
  EXPECT_FALSE(findUninstaller(app, "../app/sub/unins000.exe"));
  fs::create_directories(app + "/uninstall.exe");  // a folder is no program
  EXPECT_FALSE(findUninstaller(app));

  // With no uninstaller found, the whole folder is deleted. The script would have left a ".ran"
  // file beside itself, and its absence is checked below.
  ASSERT_TRUE(uninstallOrRemoveDir(base::Context(), app, "", nullptr));
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::exists(app + "/sub/unins000.exe.ran"));
  // A folder that is not there is removed already.
  EXPECT_TRUE(uninstallOrRemoveDir(base::Context(), dir / "missing", "", nullptr));
  // A blank path counts as nothing to remove and succeeds.
  EXPECT_TRUE(uninstallOrRemoveDir(base::Context(), "  ", "", nullptr));
}

TEST(UninstallTest, RunsTheUninstallerAndFailsOnItsExitCode) {
  TempDir dir;
  std::string app = dir / "app";
  // The script writes into its working directory, so the place of "ran" shows where it was
  // started.
  WriteFile(app + "/unins001.exe", "#!/bin/sh\necho done > \"$(pwd)/ran\"\n", 0755);
  ASSERT_TRUE(uninstallOrRemoveDir(base::Context(), app, "", nullptr));
  EXPECT_TRUE(fs::exists(app + "/ran"));  // ran in its own folder, which stays

  // Both uninstallers are now present; the error below names uninstall.exe, so that one is chosen
  // ahead of unins001.exe.
  WriteFile(app + "/uninstall.exe", "#!/bin/sh\nexit 3\n", 0755);
  auto st = uninstallOrRemoveDir(base::Context(), app, "", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "failed to run uninstaller " + app + "/uninstall.exe: "));
  // A failed uninstaller must not lead to the folder being deleted instead.
  EXPECT_TRUE(fs::exists(app));
}

// Case is ignored and digits or further letters may follow "unins", but the name needs that stem
// as well as the .exe ending.
TEST(UninstallTest, UninstallerNames) {
  for (const char* yes : {"unins.exe", "UNINSTALL.EXE", "uninst.exe", "unins000.exe", "uninstaller.exe"}) {
    EXPECT_TRUE(isLikelyUninstallerName(yes)) << yes;
  }
  for (const char* no : {"uninst.txt", ".exe", "unin.exe", "remove.exe"}) EXPECT_FALSE(isLikelyUninstallerName(no)) << no;
}

// Covers slashes inside a query, addresses without a path, dot names, and escapes that stay
// undecoded. An empty result means that no usable name was found.
TEST(DownloadFileNameTest, TakesThePathsLastElement) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h/x/app.zip", "app.zip"},
      {"https://h/x/app.zip?token=a/b.exe", "app.zip"},
      {"https://h/x/setup.exe#frag", "setup.exe"},
      {"https://h/", ""},
      {"https://h?x=/evil.zip", ""},
      {"https://h/x/..", ""},
      {"https://h/x/a%2F..%2Fb.zip", "a%2F..%2Fb.zip"},
      {"https://h/x/a\\..\\b.zip", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadFileName(c.url), c.want) << c.url;
}

// Builds applications whose folders lie under one temporary folder, so that targets are resolved
// against "data" and the files written can be read back.
class EndpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<BaseApp> Make(std::vector<manifest::ConfigOverrideSpec> overrides) {
    auto m = testutil::HostManifest("demo", "", "", "");
    m.config_overrides = std::move(overrides);
    return NewBaseApp("demo", m, dir_ / "install", dir_ / "data", dir_ / "logs").value();
  }
  static manifest::ConfigOverrideSpec Spec(std::string method, std::string target, std::string format,
                                           std::map<std::string, std::string> mappings) {
    return manifest::ConfigOverrideSpec{std::move(method), std::move(target), std::move(format), std::move(mappings)};
  }
  TempDir dir_;
};

// One call applies several overrides: files are written below the data folder, while environment
// values and arguments end up in the saved settings. The "bogus" method is passed over without
// failing the call.
TEST_F(EndpointTest, FilesAndSettingsCarryTheEndpoint) {
  auto app = Make({
      Spec("config_file", "conf/app.json", "json",
           {{"server.port", "{api_port}"}, {"server.url", "{api_base_url}/v1"}, {"key", "{api_key}"}}),
      Spec("config_file", "app.yaml", "yaml", {{"api.port", "{api_port}"}, {"dir", "{data_dir}"}}),
      Spec("env", "", "", {{"OPENAI_BASE_URL", "{api_base_url}"}}),
      Spec("cli_args", "", "", {{"--first", "1"}}),
      Spec("cli_args", "", "", {{"--second", "{api_port}"}}),
      Spec("bogus", "", "", {{"x", "y"}}),
  });
  ASSERT_TRUE(app->OverrideModelEndpoint("http://127.0.0.1:8080", "k1"));

  auto j = base::ParseJSON(base::ReadFile(dir_ / "data/conf/app.json").value()).value();
  // Substituted values are stored as text, so the port is "8080" and not the number 8080.
  EXPECT_EQ(j["server"]["port"], "8080");
  EXPECT_EQ(j["server"]["url"], "http://127.0.0.1:8080/v1");
  EXPECT_EQ(j["key"], "k1");
  std::string yaml = base::ReadFile(dir_ / "data/app.yaml").value();
  EXPECT_NE(yaml.find("port: \"8080\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find(dir_ / "data"), std::string::npos) << yaml;

  auto saved = base::ParseJSON(base::ReadFile(dir_ / "data/config.json").value()).value();
  EXPECT_EQ(saved["env.OPENAI_BASE_URL"], "http://127.0.0.1:8080");
  // Only the last cli_args entry is kept: "--second" replaces "--first" and does not join it.
  EXPECT_EQ(saved["extra_args"], "--second=8080");
}

TEST_F(EndpointTest, PlaceholdersWithoutAValueStay) {
  // The address used below names no port, so {api_port} has nothing to stand for, and {app_port}
  // gets no value either. Both are written out unchanged.
  auto app = Make({Spec("config_file", "a.json", "json", {{"p", "{api_port}"}, {"q", "{app_port}"}})});
  ASSERT_TRUE(app->OverrideModelEndpoint("http://localhost/v1", ""));
  auto j = base::ParseJSON(base::ReadFile(dir_ / "data/a.json").value()).value();
  EXPECT_EQ(j["p"], "{api_port}");
  EXPECT_EQ(j["q"], "{app_port}");
}

TEST_F(EndpointTest, TargetsAndFormatsThatCannotBeWritten) {
  // Resolved against the data folder, this target lands one level above it, in the temporary
  // folder itself. The error names that resolved path, and no file may appear there.
  auto escape = Make({Spec("config_file", "../evil.json", "json", {{"a", "b"}})});
  auto st = escape->OverrideModelEndpoint("http://127.0.0.1:1", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "config target path escapes app data dir: " + (dir_ / "evil.json"));
  EXPECT_FALSE(fs::exists(dir_ / "evil.json"));

  auto toml = Make({Spec("config_file", "sub/a.toml", "toml", {{"a", "b"}})});
  st = toml->OverrideModelEndpoint("http://127.0.0.1:1", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported config file format: toml");
  // The target's folder is created before the format is looked at, so it exists although the write
  // was refused.
  EXPECT_TRUE(fs::is_directory(dir_ / "data/sub"));

  // Without any override the settings are still saved.
  auto none = Make({});
  ASSERT_TRUE(none->OverrideModelEndpoint("http://127.0.0.1:1", ""));
  EXPECT_TRUE(fs::exists(dir_ / "data/config.json"));
}

TEST_F(EndpointTest, DotenvValuesAreQuotedAndLineBreaksRefused) {
  auto app = Make({Spec("config_file", ".env", "dotenv", {{"URL", "{api_base_url}"}, {"KEY", "{api_key}"}})});
  // The key holds a quote and a dollar sign, which must be escaped inside the double quotes: a"b$c
  // becomes a\"b\$c.
  ASSERT_TRUE(app->OverrideModelEndpoint("http://127.0.0.1:9", "a\"b$c"));
  std::string env = base::ReadFile(dir_ / "data/.env").value();
  EXPECT_NE(env.find("URL=\"http://127.0.0.1:9\"\n"), std::string::npos) << env;
  EXPECT_NE(env.find("KEY=\"a\\\"b\\$c\"\n"), std::string::npos) << env;
  EXPECT_EQ(ModeOf(dir_ / "data/.env"), 0600u);

  // A line break in the key would start a second assignment in the file. The call fails, and the
  // file from the first call stays as it was.
  auto st = app->OverrideModelEndpoint("http://127.0.0.1:9", "k\nINJECTED=1");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::ReadFile(dir_ / "data/.env").value(), env);
}

TEST_F(EndpointTest, EndpointConfigReadsOnlyTextValues) {
  auto app = Make({});
  // The number 5 is not text, so the address reads as empty, while the two text values beside it
  // still come through.
  ASSERT_TRUE(app->SetConfig(json{{"model_api_base_url", 5}, {"model_api_key", "k"}, {"model_name", "m"}}));
  EXPECT_EQ(app->GetModelEndpointConfig(), (ModelEndpointConfig{"", "k", "m"}));
}

}  // namespace
}  // namespace brindell::app
