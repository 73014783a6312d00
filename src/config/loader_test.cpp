/*
 * Writes YAML into a temporary home folder, runs a loader on it and compares the resulting record,
 * the folders on disk or the wrapped error text with what is expected. Loading is covered from the
 * choice of file through decoding to the completion of missing values and the expansion of folder
 * texts. Saving is covered by round trips, a child process killed midway, and threads that update
 * one record through two loaders. Many cases rest on one distinction: no file gives the full
 * built-in configuration, while a file that omits keys leaves many of them zero.
 */
#include "config/loader.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/internal.h"
#include "config/paths.h"
#include "config/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

namespace brindell::config {
namespace {

namespace fs = std::filesystem;

// A registry that answers from a map, standing in for the machine's value file.
class FakeRegistry : public platform::Registry {
 public:
  // Keyed by registry key first and value name second. A test fills it before handing the object
  // to a loader.
  std::map<std::pair<std::string, std::string>, std::string> strings;

  base::Result<std::string> GetString(const std::string& key, const std::string& name) override {
    auto it = strings.find({key, name});
    if (it == strings.end()) {
      // The not-found code lets a caller tell an absent value from a registry that fails.
      return base::Err(base::Error("value not found", std::string(platform::kRegistryNotFoundCode)));
    }
    return it->second;
  }
  // Integer lookups answer "not found" whatever the map holds, so a test can supply texts through
  // this class but no integers.
  base::Result<std::uint64_t> GetInteger(const std::string&, const std::string&) override {
    return base::Err(base::Error("value not found", std::string(platform::kRegistryNotFoundCode)));
  }
};

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // ASSERT_TRUE returns from this helper alone. After a failed write the test is marked as failed
  // but the caller carries on, so later failures in the same test may be mere consequences.
  ASSERT_TRUE(base::WriteFileAtomic(path, text));
}

// Expected paths are joined from home_ by hand instead of being asked from the loader, so a change
// in the loader's own path rules shows up as a failure here.
class LoaderTest : public testkit::TempHomeTest {
 protected:
  std::string DataDir() const { return home_ + "/.brindell"; }
  std::string CacheDir() const { return home_ + "/.cache/brindell"; }
  std::string ConfigPath() const { return DataDir() + "/config.yaml"; }

  Config LoadText(const std::string& text) {
    WriteText(ConfigPath(), text);
    auto cfg = NewConfigLoader(ConfigPath())->Load();
    // ASSERT macros cannot be used in a function that returns a value, so a failed load is
    // recorded with EXPECT and the caller gets an empty Config. The text is overwritten and a new
    // loader built on each call, which lets one test load several texts in turn.
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : Config{};
  }
};

TEST_F(LoaderTest, NoFileGivesTheBuiltInConfigurationAndWritesNothing) {
  auto cfg = NewConfigLoader(ConfigPath())->Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->General.DataDir, DataDir());
  EXPECT_EQ(cfg->General.CacheDir, CacheDir());
  EXPECT_EQ(cfg->Storage.ModelsDir, DataDir() + "/models");
  EXPECT_EQ(cfg->Storage.RuntimesDir, DataDir() + "/runtimes");
  EXPECT_EQ(cfg->Storage.AppsDir, DataDir() + "/apps");
  EXPECT_EQ(cfg->Storage.TempDir, DataDir() + "/tmp");
  EXPECT_EQ(cfg->Download, DefaultDownloadSettings());
  // These literals pin the numbers themselves, since the comparison with DefaultDownloadSettings()
  // would follow any change of the defaults. 5242880 is 5 * 1024 * 1024 and 104857600 is 100 *
  // 1024 * 1024.
  EXPECT_EQ(cfg->Download.ChunkSize, 5242880);
  EXPECT_EQ(cfg->Download.ParallelThreshold, 104857600);
  EXPECT_EQ(cfg->API.Port, 8080);
  EXPECT_EQ(cfg->API.MinerUDefaultParseMode, "pipeline");
  EXPECT_EQ(cfg->Log.Level, "info");
  EXPECT_EQ(cfg->Log.Format, "text");
  EXPECT_EQ(cfg->Log.Output, "console");
  EXPECT_EQ(cfg->Log.Dir, CacheDir() + "/logs");
  EXPECT_EQ(cfg->Log.MaxAge, 30);
  EXPECT_EQ(cfg->Log.MaxSize, 0);
  EXPECT_TRUE(cfg->Log.Compress);
  EXPECT_EQ(cfg->Window, WindowConfig{});
  EXPECT_EQ(cfg->Work, defaultWorkConfig());
  EXPECT_EQ(cfg->WebSearch, DefaultWebSearchConfig());

  // Loading must leave neither file name behind: a file written here would make the next load read
  // keys from disk instead of using the built-in values. The working folders below are created all
  // the same.
  EXPECT_FALSE(base::Exists(ConfigPath()));
  EXPECT_FALSE(base::Exists(DataDir() + "/config.yml"));
  for (const std::string& dir : {cfg->Storage.ModelsDir, cfg->Storage.RuntimesDir, cfg->Storage.TempDir, cfg->Log.Dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
}

// The value is trimmed and normalised before it counts, so surrounding blanks and a final slash go
// and "models/../models" collapses to "models". Anything unusable falls back to the folder under
// the data directory without an error. "." names a folder that exists, yet it is refused because
// it is relative.
TEST_F(LoaderTest, RegistryModelsFolderIsUsedOnlyWhenItIsAnExistingAbsoluteFolder) {
  const std::string preinstalled = root_ + "/preinstalled/models";
  fs::create_directories(preinstalled);
  WriteText(root_ + "/a-file", "x");
  struct {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"  " + preinstalled + "/  ", preinstalled},
      {root_ + "/preinstalled/./models/../models", preinstalled},
      {std::nullopt, DataDir() + "/models"},
      {"relative/models", DataDir() + "/models"},
      {".", DataDir() + "/models"},
      {root_ + "/missing", DataDir() + "/models"},
      {root_ + "/a-file", DataDir() + "/models"},
  };
  for (const auto& c : cases) {
    auto registry = std::make_shared<FakeRegistry>();
    // Without a value the map stays empty, so the loader meets the not-found error here, not an
    // empty text.
    if (c.value) registry->strings[{kPreinstalledModelsRegistryKey, kPreinstalledModelsRegistryValue}] = *c.value;
    auto cfg = NewConfigLoader(ConfigPath(), registry)->Load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Storage.ModelsDir, c.want) << c.value.value_or("(none)");
  }
}

TEST_F(LoaderTest, YmlFallbackIsReadAndSaveWritesTheYamlPath) {
  const std::string yml = DataDir() + "/config.yml";
  WriteText(yml, "api:\n  port: 9001\n");
  auto loader = NewConfigLoader(ConfigPath());
  auto cfg = loader->Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->API.Port, 9001);
  ASSERT_TRUE(loader->Save(*cfg));
  EXPECT_TRUE(base::Exists(ConfigPath()));
  // Loading from the .yml file does not redirect saving to it. The byte comparison shows that the
  // file the settings came from was neither rewritten nor reformatted.
  auto yml_text = base::ReadFile(yml);
  ASSERT_TRUE(yml_text);
  EXPECT_EQ(*yml_text, "api:\n  port: 9001\n");

  // The fallback also applies to an upper-case extension.
  auto upper = NewConfigLoader(DataDir() + "/config.YAML")->Load();
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->API.Port, 9001);
}

TEST_F(LoaderTest, FallbackPathRules) {
  using internal::fallbackYMLConfigPath;
  // The extension is matched without regard to case and replaced by a lower-case ".yml". A dot in
  // a folder name does not count, so "/d.yaml/config" has no extension, and an empty result means
  // that there is no fallback.
  EXPECT_EQ(fallbackYMLConfigPath("/d/config.yaml"), "/d/config.yml");
  EXPECT_EQ(fallbackYMLConfigPath("/d/config.YAML"), "/d/config.yml");
  EXPECT_EQ(fallbackYMLConfigPath("/d/settings.json"), "");
  EXPECT_EQ(fallbackYMLConfigPath("/d.yaml/config"), "");
  EXPECT_EQ(fallbackYMLConfigPath("config"), "");

  // Port 1 would show up in the loaded record if this file were read by mistake.
  WriteText(DataDir() + "/settings.yml", "api:\n  port: 1\n");
  auto cfg = NewConfigLoader(DataDir() + "/settings.json")->Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->API.Port, 8080);  // built-in, the .yml beside it is not looked at
}

TEST_F(LoaderTest, EmptyFileMeansEveryKeyIsMissing) {
  Config cfg = LoadText("");
  // An empty file is not treated like a missing one: the download settings and the port stay zero
  // here, where a missing file gives 5242880 as chunk size and 8080 as port. Folders, the parse
  // mode and the work section are completed in both cases.
  EXPECT_EQ(cfg.Download, DownloadSettings{});
  // Blank storage folders would resolve against the current directory.
  EXPECT_EQ(cfg.Storage, (StorageConfig{DataDir() + "/models", DataDir() + "/runtimes", DataDir() + "/apps", DataDir() + "/tmp"}));
  EXPECT_EQ(cfg.API.Port, 0);
  EXPECT_EQ(cfg.API.MinerUDefaultParseMode, "pipeline");
  EXPECT_EQ(cfg.Log.Level, "");
  EXPECT_EQ(cfg.Log.MaxAge, 0);
  EXPECT_FALSE(cfg.Log.Compress);
  EXPECT_EQ(cfg.General.DataDir, DataDir());
  EXPECT_EQ(cfg.General.CacheDir, CacheDir());
  EXPECT_EQ(cfg.Log.Dir, CacheDir() + "/logs");
  EXPECT_EQ(cfg.Work, defaultWorkConfig());
}

TEST_F(LoaderTest, OnlyPortKeepsOtherSectionsZero) {
  // Unknown sections and keys are skipped without an error, even when they hold a map or a list.
  // The log section is present but names nothing known, so its level stays empty while its folder
  // is still filled in.
  Config cfg = LoadText("api:\n  port: 8181\nunknown_section:\n  x: 1\nlog:\n  unknown_key: [1, 2]\n");
  EXPECT_EQ(cfg.API.Port, 8181);
  EXPECT_EQ(cfg.Download, DownloadSettings{});
  EXPECT_EQ(cfg.Storage, (StorageConfig{DataDir() + "/models", DataDir() + "/runtimes", DataDir() + "/apps", DataDir() + "/tmp"}));
  EXPECT_EQ(cfg.Log.Level, "");
  EXPECT_EQ(cfg.General.DataDir, DataDir());
  EXPECT_EQ(cfg.Log.Dir, CacheDir() + "/logs");
  EXPECT_EQ(cfg.Work, defaultWorkConfig());
}

TEST_F(LoaderTest, WrongTypesFailToUnmarshal) {
  // Values are not coerced: a quoted "8080" is a text and no port, and 1.5 is not cut down to 1. A
  // document that is no map and text that is no valid YAML are reported with the same prefix as a
  // wrong type, and the underlying error stays reachable as the cause.
  const char* docs[] = {
      "api:\n  port: abc\n",
      "api:\n  port: \"8080\"\n",
      "api:\n  port: 1.5\n",
      "download: 5\n",
      "api:\n  lan_accessible: maybe\n",
      "general:\n  data_dir: [a, b]\n",
      "just a scalar\n",
      "api: {port: 1\n",  // broken YAML
  };
  for (const char* doc : docs) {
    WriteText(ConfigPath(), doc);
    auto cfg = NewConfigLoader(ConfigPath())->Load();
    ASSERT_FALSE(cfg) << doc;
    EXPECT_TRUE(base::HasPrefix(cfg.error().message(), "failed to unmarshal config file: ")) << cfg.error().message();
    EXPECT_NE(cfg.error().cause(), nullptr);
  }
}

TEST_F(LoaderTest, ReadAndStatFailuresAreWrapped) {
  // A folder can be found by stat but not read as a file, so this reaches the read step and its
  // own message.
  fs::create_directories(ConfigPath());  // a folder where the file should be
  auto cfg = NewConfigLoader(ConfigPath())->Load();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::HasPrefix(cfg.error().message(), "failed to read config file: ")) << cfg.error().message();

  WriteText(root_ + "/plain", "x");
  // The parent is a plain file, so stat fails for another reason than a missing entry. Taking this
  // for "no file" would hide the problem behind the built-in configuration.
  auto stat_fail = NewConfigLoader(root_ + "/plain/config.yaml")->Load();
  ASSERT_FALSE(stat_fail);
  EXPECT_TRUE(base::HasPrefix(stat_fail.error().message(), "failed to stat config file: "));
}

TEST_F(LoaderTest, PlaceholdersAndTildeExpand) {
  Config cfg = LoadText(
      "general:\n"
      "  data_dir: ~/d\n"
      "  cache_dir: ~/c\n"
      "storage:\n"
      "  models_dir: ${data_dir}/models\n"
      "  runtimes_dir: ~/runtimes\n"
      "  apps_dir: /abs/${data_dir}\n"
      "  temp_dir: ${cache_dir}/tmp\n"
      "log:\n"
      "  dir: ${cache_dir}/custom/../logs2\n"
      "work:\n"
      "  workspace_root: ${data_dir}/ws\n");
  EXPECT_EQ(cfg.General.DataDir, home_ + "/d");
  EXPECT_EQ(cfg.General.CacheDir, home_ + "/c");
  EXPECT_EQ(cfg.Storage.ModelsDir, home_ + "/d/models");
  EXPECT_EQ(cfg.Storage.RuntimesDir, "~/runtimes");  // storage folders are not searched for "~"
  // The placeholder is replaced wherever it stands in the text, not just at the start.
  EXPECT_EQ(cfg.Storage.AppsDir, "/abs/" + home_ + "/d");
  // A storage folder knows ${data_dir} but keeps ${cache_dir} as plain text, whereas the log
  // folder has it replaced. The log folder is also normalised, so "custom/../logs2" ends up as
  // "logs2".
  EXPECT_EQ(cfg.Storage.TempDir, "${cache_dir}/tmp");
  EXPECT_EQ(cfg.Log.Dir, home_ + "/c/logs2");
  EXPECT_EQ(cfg.Work.WorkspaceRoot, home_ + "/d/ws");
  EXPECT_TRUE(fs::is_directory(home_ + "/d/ws"));
  EXPECT_TRUE(fs::is_directory(home_ + "/c/logs2"));

  Config tilde = LoadText("general:\n  data_dir: /x~y/~data\nwork:\n  workspace_root: ~/ws~\n");
  // Just the first "~" is replaced, even in the middle of a name: "/x~y/~data" turns into "/x",
  // the home folder and "y/~data". In the same way "~/ws~" keeps its last character.
  EXPECT_EQ(tilde.General.DataDir, "/x" + home_ + "y/~data");
  EXPECT_EQ(tilde.Work.WorkspaceRoot, home_ + "/ws~");
}

TEST_F(LoaderTest, OldDefaultLogFoldersMoveToTheCache) {
  // A folder is recognised as an old default after "~" is expanded and the path normalised, so
  // "//.brindell/./logs/" matches too, and a file path given beside it is dropped. With a file
  // path alone, the folder is derived from it: "x/app.LOG" gives its parent "x", because the
  // ".log" ending is matched in any case, while "x/logs" has no such ending and is itself the
  // folder.
  struct {
    std::string log_section;
    std::string want_dir;
    std::string want_file_path;
  } cases[] = {
      {"  dir: " + home_ + "/.brindell/logs\n  file_path: /x/a.log\n", root_ + "/cache/logs", ""},
      {"  dir: ~/.brindell/log\n", root_ + "/cache/logs", ""},
      {"  dir: " + home_ + "//.brindell/./logs/\n", root_ + "/cache/logs", ""},
      {"  dir: " + home_ + "/.cache/brindell/logs\n", root_ + "/cache/logs", ""},
      {"  dir: /data/logs\n", "/data/logs", ""},
      {"  file_path: " + root_ + "/x/app.LOG\n", root_ + "/x", root_ + "/x/app.LOG"},
      {"  file_path: " + root_ + "/x/logs\n", root_ + "/x/logs", root_ + "/x/logs"},
      {"  dir: \"   \"\n", root_ + "/cache/logs", ""},
  };
  for (const auto& c : cases) {
    // The cache folder is set away from its default, so a result under root_ proves that the log
    // folder follows the configured cache. It also makes the default cache's own logs folder one
    // of those that move.
    Config cfg = LoadText("general:\n  cache_dir: " + root_ + "/cache\nlog:\n" + c.log_section);
    EXPECT_EQ(cfg.Log.Dir, c.want_dir) << c.log_section;
    EXPECT_EQ(cfg.Log.FilePath, c.want_file_path) << c.log_section;
  }
}

TEST_F(LoaderTest, ExplicitMemoryAndSkillsEntriesWin) {
  // An empty map counts as a written entry, so memory stays off instead of getting its defaults.
  // The work section holds nothing else and is otherwise completed, which is why Enabled turns
  // true.
  Config empty_memory = LoadText("work:\n  memory: {}\n");
  EXPECT_FALSE(empty_memory.Work.Memory.Enabled);
  EXPECT_EQ(empty_memory.Work.Memory.PreloadLimit, 0);
  EXPECT_TRUE(empty_memory.Work.Enabled);  // the rest of the section is completed
  EXPECT_EQ(empty_memory.Work.Skills, defaultWorkSkillsConfig());

  // A key with no value is YAML null, and it counts as written just like an empty map.
  Config null_memory = LoadText("work:\n  memory:\n  skills:\n");
  EXPECT_EQ(null_memory.Work.Memory, WorkMemoryConfig{});
  EXPECT_EQ(null_memory.Work.Skills, WorkSkillsConfig{});

  Config enabled_only = LoadText("work:\n  model: m\n  memory:\n    enabled: true\n");
  // Within a written memory section that is enabled, the absent limit is filled with 12, but the
  // absent second switch stays false.
  EXPECT_EQ(enabled_only.Work.Memory, (WorkMemoryConfig{true, false, 12}));

  Config no_memory = LoadText("work:\n  model: m\n");
  EXPECT_EQ(no_memory.Work.Memory, defaultWorkMemoryConfig());
  // Once a model is named the section no longer counts as empty, so the absent "enabled" key means
  // false. Memory still gets its defaults, as it was not written.
  EXPECT_FALSE(no_memory.Work.Enabled);
}

TEST_F(LoaderTest, MemorySwitchedOffStaysOffThroughAnotherOwnersSave) {
  for (const char* memory : {"memory:\n    enabled: false\n    auto_extract: false\n    preload_limit: 0\n",
                             "memory: {}\n"}) {
    SCOPED_TRACE(memory);
    WriteText(ConfigPath(), std::string("work:\n  ") + memory);
    auto loader = NewConfigLoader(ConfigPath());
    auto loaded = loader->Load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Work.Memory, WorkMemoryConfig{});
    // As the port's and the window's owners save: read again, processed again, one field changed.
    Config on_disk = *loaded;
    // The callback calls Load and ProcessConfigPaths on the loader that is running Update, so
    // Update must allow both from inside it without blocking. The record is processed twice before
    // it is saved, and neither pass may take the switched-off memory for an unset one.
    ASSERT_TRUE(loader->Update(&on_disk, [&](Config& c) {
      if (auto fresh = loader->Load()) c = std::move(*fresh);
      loader->ProcessConfigPaths(&c);
      c.API.Port = 9123;
    }));
    auto again = loader->Load();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->API.Port, 9123);
    EXPECT_EQ(again->Work.Memory, WorkMemoryConfig{}) << "memory came back on";
  }
}

TEST(WorkDefaultsGiven, AWrittenMemorySectionIsNeverTakenForAnUnsetOne) {
  WorkConfig off;
  // Given records that the section was written. Without it, a memory section with everything off
  // looks the same as one that was never set, and the defaults would switch it on.
  off.Memory.Given = true;
  applyWorkDefaults(&off);
  EXPECT_TRUE(off.Enabled) << "the rest of an empty section is completed";
  EXPECT_EQ(off.Memory, WorkMemoryConfig{});
  // Given is checked separately because the comparison above does not take it into account: a
  // record with Given set still equals WorkMemoryConfig{}. It has to survive the first pass for
  // the second one to leave memory alone.
  EXPECT_TRUE(off.Memory.Given);
  WorkConfig again = off;
  applyWorkDefaults(&again);
  EXPECT_EQ(again.Memory, WorkMemoryConfig{});

  WorkConfig with_model;
  with_model.Model = "m";
  with_model.Memory.Given = true;
  applyWorkDefaults(&with_model);
  EXPECT_EQ(with_model.Memory, WorkMemoryConfig{});
  WorkConfig unset;
  unset.Model = "m";
  applyWorkDefaults(&unset);
  EXPECT_EQ(unset.Memory, defaultWorkMemoryConfig());
}

// The values must pass through path processing unchanged, or the round trip would not compare
// equal. The folders are therefore full paths without placeholders, and the parse mode has no
// blanks around it.
Config EveryFieldSet(const std::string& root) {
  Config cfg;
  cfg.General = {root + "/data", root + "/cache"};
  cfg.Download.ConcurrentDownloads = 7;
  cfg.Download.MaxRetries = -2;
  cfg.Download.Timeout = 99;
  cfg.Download.ChunkSize = 1;
  cfg.Download.ParallelThreshold = 9007199254740993;  // beyond a double's exact range
  cfg.Storage = {root + "/m", root + "/r", root + "/a", root + "/t"};
  cfg.API.LanAccessible = true;
  cfg.API.Port = 65535;
  cfg.API.LogRequestPayload = true;
  cfg.API.MinerUDefaultParseMode = "hybrid";
  cfg.Log = {"debug", "json", "file", root + "/logs", "", 10, 2, 5, true};
  cfg.Window = {1280, 720, -5, 40, true, true};
  cfg.Work.Enabled = false;
  // Holds a colon followed by a space, a "#", double quotes and non-ASCII letters. Written without
  // quoting, YAML would read part of this text as a mapping or a comment.
  cfg.Work.Model = "qwen: 7b # \"quoted\" 模型";
  cfg.Work.WorkspaceRoot = root + "/ws";
  cfg.Work.ToolProfile = "shell_first";
  cfg.Work.Tools = {{true, 33}, true, false, true, false};
  cfg.Work.Memory = {true, false, 3};
  cfg.Work.Skills = {false, true};
  cfg.Work.ModelScheduling = {2, 3, 4, 5};
  cfg.Work.MaxToolIterations = -1;
  cfg.Work.MaxLLMCalls = 9;
  cfg.Work.PostToolForceContinue = true;
  cfg.Feedback.WebhookURL = "https://robot.example/send?key=k&x=1";
  cfg.Gateway = {"http://127.0.0.1:1/wechat", "http://127.0.0.1:2/qq"};
  cfg.Servers = {"http://127.0.0.1:3/updates", "https://cn.example/deru", "https://intl.example/deru",
                 "http://127.0.0.1:4"};
  cfg.WebSearch = {"http://127.0.0.1:1/b", "http://127.0.0.1:1/3", "http://127.0.0.1:1/s", "http://127.0.0.1:1/m",
                   "http://127.0.0.1:1/t", "http://127.0.0.1:1/c", "http://127.0.0.1:1/n", "http://127.0.0.1:1/w"};
  return cfg;
}

TEST_F(LoaderTest, SaveLoadRoundTripKeepsEveryField) {
  auto loader = NewConfigLoader(ConfigPath());
  const Config cfg = EveryFieldSet(root_);
  ASSERT_TRUE(loader->Save(cfg));
  auto back = loader->Load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, cfg);

  struct stat st;
  // The mask drops the file type bits, leaving the permission bits: the owner may write, all
  // others may just read.
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Texts that YAML would otherwise read as other types survive as texts.
  for (const char* text : {"", "~", "null", "true", "123", " padded ", "- item", "a\nb"}) {
    Config tricky = cfg;
    tricky.Work.Model = text;
    ASSERT_TRUE(loader->Save(tricky));
    auto loaded = loader->Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Work.Model, text);
  }

  // Broken UTF-8 is written as U+FFFD rather than failing the save.
  Config broken = cfg;
  // The literal is split because "b" is a hexadecimal digit and would otherwise be taken into the
  // \xff escape. The single invalid byte comes back as the three bytes EF BF BD, which encode
  // U+FFFD.
  broken.Work.Model = "a\xff" "b";
  ASSERT_TRUE(loader->Save(broken));
  auto loaded = loader->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Work.Model, "a\xEF\xBF\xBD" "b");
}

TEST_F(LoaderTest, SavedFileHasEveryKeyInRecordOrder) {
  // An empty record is saved to show that keys are written even when their values are zero or
  // blank.
  ASSERT_TRUE(NewConfigLoader(ConfigPath())->Save(Config{}));
  auto text = base::ReadFile(ConfigPath());
  ASSERT_TRUE(text);
  std::size_t at = 0;
  for (const char* key : {"general:", "data_dir:", "cache_dir:", "download:", "concurrent_downloads:",
                          "parallel_threshold:", "storage:", "models_dir:", "temp_dir:", "api:", "lan_accessible:",
                          "mineru_default_parse_mode:", "log:", "level:", "compress:", "window:", "width:",
                          "maximized:", "work:", "enabled:", "tools:", "exec_command:", "timeout_seconds:",
                          "browser:", "memory:", "preload_limit:", "skills:", "watch:", "model_scheduling:",
                          "max_pending_threads:", "max_tool_iterations:", "max_llm_calls:",
                          "post_tool_force_continue:", "feedback:", "webhook_url:", "gateway:",
                          "wechat_base_url:", "qq_base_url:", "servers:", "update_base_url:",
                          "account_base_url_cn:", "account_base_url_intl:", "wechat_qr_connect_url:", "web_search:",
                          "bing_url:", "so360_url:", "sogou_url:", "shenma_url:", "toutiao_url:", "cctv_url:",
                          "chinanews_url:", "zhwikipedia_url:"}) {
    // Each search starts at the previous match, so a key that is present but too early counts as
    // missing. This also ties a repeated name such as "enabled:" to the section named before it.
    std::size_t found = text->find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " after offset " << at << " in\n" << *text;
    at = found;
  }
}

TEST_F(LoaderTest, ProcessKilledDuringSaveLeavesTheOldFileWhole) {
  auto loader = NewConfigLoader(ConfigPath());
  Config old_cfg = EveryFieldSet(root_);
  ASSERT_TRUE(loader->Save(old_cfg));
  auto before = base::ReadFile(ConfigPath());
  ASSERT_TRUE(before);

  Config next = old_cfg;
  next.API.Port = 1;
  // 1 << 20 makes 1048576 characters.
  next.Work.Model = std::string(1 << 20, 'x');  // a large write
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child kills itself from the hook inside the save. SIGKILL cannot be caught, so no cleanup
  // code or destructor runs. If the hook were never called, _exit would end the child without
  // running the exit handlers it inherited from the test process.
  if (pid == 0) {
    (void)internal::SaveWithHook(ConfigPath(), next, [] { ::kill(::getpid(), SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by signal proves that the hook was reached. A normal exit would mean that the save had
  // run to its end, and the comparison below would say nothing about an interrupted one.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto after = base::ReadFile(ConfigPath());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  auto loaded = loader->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, old_cfg);
}

TEST_F(LoaderTest, UpdatesFromSeveralThreadsAreNotLost) {
  auto loader = NewConfigLoader(ConfigPath());
  auto second = NewConfigLoader(ConfigPath());  // another handle on the same file shares the lock
  Config shared = EveryFieldSet(root_);
  // EveryFieldSet gives a width of 1280; starting from 0 makes the final width equal to the number
  // of updates.
  shared.Window.Width = 0;
  constexpr int kPerThread = 25;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads run. Even
    // indexes use the first loader and odd ones the second.
    threads.emplace_back([&, t] {
      const auto& l = t % 2 == 0 ? loader : second;
      for (int i = 0; i < kPerThread; ++i) {
        // The threads change one shared record with no lock of their own, so Update must hold its
        // lock across the callback as well as the write. Otherwise two threads could read the same
        // width and one increment would be lost.
        ASSERT_TRUE(l->Update(&shared, [](Config& c) { c.Window.Width += 1; }));
      }
    });
  }
  // Destroying the jthreads joins them, so this must come before the record is read. The expected
  // width is 4 * 25 = 100.
  threads.clear();
  EXPECT_EQ(shared.Window.Width, 4 * kPerThread);
  auto loaded = loader->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Window.Width, 4 * kPerThread);
}

TEST_F(LoaderTest, APortStandInNeverReachesTheFile) {
  WriteText(ConfigPath(), "api:\n  port: 9001\n");
  auto loader = NewConfigLoader(ConfigPath());
  auto live = loader->Load();
  ASSERT_TRUE(live);
  // Reads the port through a new loader, so the answer comes from the file and not from the live
  // record. A failed load gives -1, which matches none of the expected ports.
  auto saved_port = [&] {
    auto cfg = NewConfigLoader(ConfigPath())->Load();
    return cfg ? cfg->API.Port : -1;
  };
  // 9001 is busy: this run serves on 9002, and another loader of the same file
  // saves the live record with some other change.
  loader->SetPortStandIn(9001, 9002);
  live->API.Port = 9002;
  live->Window.Width = 1234;
  // The pair was registered on another loader object, yet this save maps 9002 back to 9001. It is
  // therefore shared between loaders of the same path, not kept in one object.
  ASSERT_TRUE(NewConfigLoader(ConfigPath())->Save(*live));
  EXPECT_EQ(saved_port(), 9001);
  // A stand-in for the stand-in still writes the file's port.
  loader->SetPortStandIn(9002, 9003);
  live->API.Port = 9003;
  // Port 9003 is followed back through 9002 to 9001. Undoing just the latest step would write
  // 9002, a port the user never chose.
  ASSERT_TRUE(loader->Update(&*live, [](Config& c) { c.Window.Width = 1300; }));
  EXPECT_EQ(saved_port(), 9001);
  // A record with another port is the user's choice and saved as it is; so
  // is the stand-in's own number once the user picks it.
  live->API.Port = 9100;
  ASSERT_TRUE(loader->Save(*live));
  EXPECT_EQ(saved_port(), 9100);
  // While the pair is registered, 9003 would be turned back into the file's port, so it must be
  // cleared before the user's choice of that number can be saved.
  loader->ClearPortStandIn();
  live->API.Port = 9003;
  ASSERT_TRUE(loader->Save(*live));
  EXPECT_EQ(saved_port(), 9003);
}

TEST_F(LoaderTest, SaveFailureIsWrappedAndCreatesTheParentFolder) {
  auto nested = NewConfigLoader(root_ + "/new/deeper/config.yaml");
  ASSERT_TRUE(nested->Save(Config{}));
  EXPECT_TRUE(base::Exists(root_ + "/new/deeper/config.yaml"));

  WriteText(root_ + "/blocker", "x");
  auto blocked = NewConfigLoader(root_ + "/blocker/config.yaml");
  // The parent folder cannot be created because a plain file has its name. That failure is
  // reported under the same prefix as a failed write.
  auto st = blocked->Save(Config{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "failed to write config file: ")) << st.error().message();
}

TEST_F(LoaderTest, AFileWithoutStorageFoldersGetsTheBuiltInOnes) {
  // Completion works folder by folder, so naming one does not stop the others from being filled
  // in. A text of blanks counts as missing.
  Config cfg = LoadText("api:\n  port: 18080\nstorage:\n  apps_dir: /elsewhere/apps\n  temp_dir: \"  \"\n");
  EXPECT_EQ(cfg.API.Port, 18080);
  EXPECT_EQ(cfg.Storage.ModelsDir, DataDir() + "/models");
  EXPECT_EQ(cfg.Storage.RuntimesDir, DataDir() + "/runtimes");
  EXPECT_EQ(cfg.Storage.AppsDir, "/elsewhere/apps");  // a folder that is named stays
  EXPECT_EQ(cfg.Storage.TempDir, DataDir() + "/tmp");
  EXPECT_TRUE(fs::is_directory(DataDir() + "/runtimes"));
}

// The search engines are asked at their public sites unless the file names
// another root; a blank or missing one is the public site again.
TEST_F(LoaderTest, WebSearchSitesDefaultToThePublicOnesAndMapToTheirEngines) {
  Config cfg = LoadText("web_search:\n  bing_url: \" http://127.0.0.1:5/bing/ \"\n  so360_url: \"  \"\n");
  WebSearchConfig want = DefaultWebSearchConfig();
  // The record keeps the address just as written, with its blanks and final slash. EngineRoots()
  // removes both when it builds the map, so saving the record would not alter the user's text.
  want.BingURL = " http://127.0.0.1:5/bing/ ";
  EXPECT_EQ(cfg.WebSearch, want);
  const std::map<std::string, std::string> roots = cfg.WebSearch.EngineRoots();
  const std::map<std::string, std::string> want_roots = {{"bing", "http://127.0.0.1:5/bing/"},
                                                         {"so360", "https://www.so.com"},
                                                         {"sogou", "https://www.sogou.com"},
                                                         {"shenma", "https://m.sm.cn"},
                                                         {"toutiao", "https://so.toutiao.com"},
                                                         {"cctv", "https://search.cctv.com"},
                                                         {"chinanews", "https://sou.chinanews.com.cn"},
                                                         {"zhwikipedia", "https://zh.wikipedia.org"}};
  EXPECT_EQ(roots, want_roots);
  EXPECT_EQ(LoadText("").WebSearch, DefaultWebSearchConfig());
  // Without the loader's completion a blank site names no engine root.
  EXPECT_TRUE(WebSearchConfig{}.EngineRoots().empty());
}

TEST_F(LoaderTest, ProcessConfigPathsCanRunAgainAfterAnEdit) {
  auto loader = NewConfigLoader(ConfigPath());
  auto cfg = loader->Load();
  ASSERT_TRUE(cfg);
  // Sets raw values as an editor of the record might: a placeholder and a padded text, which stay
  // unresolved until the paths are processed again.
  cfg->Storage.ModelsDir = "${data_dir}/other-models";
  cfg->API.MinerUDefaultParseMode = " hybrid ";
  loader->ProcessConfigPaths(&*cfg);
  EXPECT_EQ(cfg->Storage.ModelsDir, DataDir() + "/other-models");
  EXPECT_EQ(cfg->API.MinerUDefaultParseMode, "hybrid");
  EXPECT_TRUE(fs::is_directory(DataDir() + "/other-models"));
  Config again = *cfg;
  loader->ProcessConfigPaths(&again);
  EXPECT_EQ(again, *cfg);  // a processed record is a fixed point
  // Null is accepted and does nothing; the check is that the call returns.
  loader->ProcessConfigPaths(nullptr);
}

}  // namespace
}  // namespace brindell::config
