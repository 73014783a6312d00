// Start-up's first phase: the single instance, the data folder, the
// configuration and the logger.
#include "base/aside.h"
#include "base/file.h"
#include "base/stores.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "config/loader.h"
#include "config/paths.h"
#include "db/db.h"
#include "desktop/start.h"
#include "logger/logger.h"
#include "logger/setup/setup.h"
#include "service/work/workspace/store_open.h"
#include "shell/window/window_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace brindell::desktop {
namespace {

constexpr std::string_view kUniqueID = "com.kelpmoor.brindell.app-unique-id";

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The data and cache folders hold the chats, the parsed documents, the
// logs and the settings: they are the user's alone. Entries already there
// are tightened too (a walk bounded in size; symbolic links are not followed).
void MakeFolderPrivate(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (::chmod(dir.c_str(), 0700) != 0) {
    logger::Warnf("Failed to make {} private: {}", dir.string(), std::strerror(errno));
    return;
  }
  constexpr std::size_t kMaxEntries = 200000;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxEntries) {
      logger::Warnf("Stopped tightening {} after {} entries", dir.string(), kMaxEntries);
      break;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      (void)::chmod(it->path().c_str(), st.st_mode & 07700);
    }
  }
}

// Before anything else starts: a second launch must leave the status
// socket, the model links, the restore state and the folders of its own
// home to the running instance, so it only hands over its arguments and
// ends here with exit status 0.
base::Status AcquireSingleInstance(Startup& s) {
  ConfigPhase& c = s.config;
  shell::SingleInstanceOptions single;
  single.UniqueID = std::string(kUniqueID);
  single.AdditionalData = {{"launchtime", base::Time::Now().Local().FormatRFC3339Nano()}};
  single.ExitCode = 0;
  single.DataDir = c.data_dir;
  single.OnSecondInstanceLaunch = [&window = c.window](const shell::SecondInstanceData& d) {
    logger::Infof("Second instance launched with args: {}", nlohmann::json(d.Args).dump());
    logger::Infof("Working directory: {}", d.WorkingDir);
    logger::Infof("Additional data: {}", d.AdditionalData.dump());
    shell::ShowWindowAction(window.get());
  };
  // Without these words a start given another data folder (another HOME)
  // would end at once, exit status 0, and leave its user guessing.
  single.OnHandedOver = [own = c.data_dir](const std::filesystem::path& running) {
    std::string said = "Brindell is already running for this user";
    if (!running.empty()) said += " with data folder " + running.string();
    said += "; this start handed over to it and ends";
    if (!running.empty() && running != std::filesystem::path(own)) said += " without opening " + own;
    std::fprintf(stderr, "%s\n", said.c_str());
    std::fflush(stderr);
  };
  c.launch_args = s.options.args;
  if (c.launch_args.empty()) c.launch_args = {ExecutablePath()};
  auto single_instance = shell::SingleInstance::Acquire(std::move(single), c.launch_args);
  if (!single_instance) return tl::unexpected(single_instance.error());
  c.single_instance = std::move(*single_instance);
  return base::Ok();
}

// What is wrong with the store at path, as its owner would find on opening
// it; nullopt when it opens.
std::optional<base::Error> StoreDamage(const base::stores::Store& store, const std::filesystem::path& path) {
  namespace stores = base::stores;
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
  switch (store.kind) {
    case stores::Kind::kFolder:
      if (!folder) return base::Error("a file lies where its folder belongs");
      return std::nullopt;
    case stores::Kind::kDatabase: {
      if (folder) return base::Error("a folder lies in its place");
      auto db = db::Database::Open(path.string());
      if (!db) return db.error();
      auto rows = (*db)->Query("SELECT count(*) FROM sqlite_master");
      (void)(*db)->Close();
      if (!rows) return rows.error();
      return std::nullopt;
    }
    case stores::Kind::kFile: {
      if (folder) return base::Error("a folder lies in its place");
      auto text = base::ReadFile(path);
      if (!text) return text.error();
      auto doc = base::ParseJSON(*text);
      if (!doc || !doc->is_object()) return base::Error("it does not hold a JSON object");
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The data folder's stores before their owners open them: each that is
// damaged (junk, a cut file, a folder or an unreadable file in its place)
// is set aside, so its owner starts a fresh one; the log says what it held
// and where it lies. The work agent's stores go the same road as they open.
void SetDamagedStoresAside(const std::string& data_dir) {
  namespace stores = base::stores;
  for (const stores::Store& store : stores::All()) {
    if (store.place != stores::Place::kData || store.path == stores::kSettings.path) continue;
    const std::filesystem::path path = stores::PathOf(store, data_dir);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    if (auto damage = StoreDamage(store, path)) {
      (void)service::work::workSetStoreAside(path.string(), store.holds, *damage);
    }
  }
}

}  // namespace

base::Status StartConfig(Startup& s) {
  ConfigPhase& c = s.config;
  std::string home = s.options.home;
  if (home.empty()) {
    auto h = config::UserHomeDir();
    if (!h) return base::Err("Failed to get user cache directory: {}", h.error().message());
    home = *h;
  }
  c.data_dir = config::DefaultDataDirForHome(home);
  // The hand-over comes first: a start that hands over to the running
  // program reads, makes and changes nothing in its own home. Only the data
  // folder's lock file needs the folder, so a missing one is made for it
  // alone and goes again with the hand-over.
  std::error_code ec;
  const bool made = !std::filesystem::exists(c.data_dir, ec) && std::filesystem::create_directories(c.data_dir, ec);
  if (made) std::filesystem::permissions(c.data_dir, std::filesystem::perms::owner_all, ec);
  if (auto st = AcquireSingleInstance(s); !st) {
    if (made) std::filesystem::remove(c.data_dir, ec);  // only while it is still empty
    return st;
  }
  MakeFolderPrivate(c.data_dir);

  const std::string settings = base::stores::PathOf(base::stores::kSettings, c.data_dir).string();
  c.loader = config::NewConfigLoader(settings);
  auto loaded = c.loader->Load();
  // Settings that cannot be read are set aside and the defaults used; the
  // log says so once it is set up.
  std::string settings_aside;
  if (!loaded && base::Exists(settings)) {
    if (auto aside = base::SetAside(settings, base::Time::Now())) {
      settings_aside = fmt::format("settings {} cannot be loaded ({}); set aside as {} and the defaults used",
                                   settings, loaded.error().message(), *aside);
      std::fprintf(stderr, "brindell: %s\n", settings_aside.c_str());
      loaded = c.loader->Load();
    }
  }
  if (!loaded) return base::Err("Failed to load config: {}", loaded.error().message());
  c.cfg = std::move(*loaded);

  config::LogConfig log_section = c.cfg.Log;
  if (config::IsDevMode()) {
    log_section.Level = "debug";
    log_section.Output = "console";
  }
  if (!c.cfg.GetCacheDir().empty()) MakeFolderPrivate(c.cfg.GetCacheDir());
  logger::InitLoggerWithConfig(&log_section);
  c.log = logger::ProcessLogger();
  if (!settings_aside.empty()) logger::Warnf("{}", settings_aside);
  SetDamagedStoresAside(c.data_dir);
  // Only the one running instance gets here, so no other writer is midway:
  // the temporary files that a kill in the middle of an atomic write left in
  // the folders this program writes go (the API's stores follow later).
  for (const char* sub : {"", "launch_records", "launch_config"}) {
    for (const auto& p : base::RemoveAtomicWriteLeftovers(std::filesystem::path(c.data_dir) / sub)) {
      logger::Infof("Removed the leftover of an interrupted write: {}", p.string());
    }
  }

  config::RuntimeStorageRepairResult repair;
  if (auto st = c.loader->AutoRepairSplitRuntimeStorage(&c.cfg, &repair); !st) {
    logger::Warnf("Auto repair split runtime storage failed: {}", st.error().message());
  } else if (repair.Repaired) {
    logger::Infof("Auto repaired split runtime storage: {} -> {}", repair.SourceDir, repair.TargetDir);
  }
  if (std::string exe = ExecutablePath(); !exe.empty()) ::setenv("BRINDELL_EXE", exe.c_str(), 1);
  return base::Ok();
}

}  // namespace brindell::desktop
