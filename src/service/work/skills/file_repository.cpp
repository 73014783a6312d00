/*
 * Serves skills from folders on disk, but only those that pass a set of checks on this machine. A
 * lower layer maps cleaned names to the names its source lists. Above it, an indexing pass reads
 * each skill's header, tests it against configuration, OS, binaries, environment and config keys,
 * and records the skill as eligible or stores why it was refused. Queries use that stored verdict
 * under a shared lock, so a changed PATH or environment shows only after the next rebuild. Refresh
 * and the setters rebuild under the exclusive lock.
 */
#include "service/work/skills/file_repository.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "platform/process/process.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace brindell::service::work::skills {

namespace fs = std::filesystem;

namespace {

// Closing advice for the missing-binary reasons. A running process keeps the PATH it was started
// with, hence the choice between moving the binary and restarting.
constexpr std::string_view kBinsFix =
    "move the binary into an existing PATH dir or restart zuduvozu with PATH including its directory";
constexpr std::string_view kAnyBinsFix =
    "install one of these binaries into an existing PATH dir or restart zuduvozu with PATH including its directory";

// Unset and empty variables both come out as an empty string. The value is copied because getenv's
// pointer may not outlive a later change to the environment.
std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Makes PATH readable for error texts: "/usr/bin: :/bin" becomes "/usr/bin, /bin", and a PATH with
// no usable entry becomes "(empty)".
std::string SearchFoldersText() {
  std::vector<std::string> dirs;
  for (const auto& d : base::Split(ProcessEnv("PATH"), ":")) {
    std::string t(base::TrimSpace(d));
    if (!t.empty()) dirs.push_back(std::move(t));
  }
  return dirs.empty() ? "(empty)" : base::Join(dirs, ", ");
}

bool Found(const std::string& bin) { return platform::LookPath(bin).has_value(); }

// A pair with a blank key or value is dropped, so a variable set to spaces counts as not set. If
// two keys become equal once trimmed, the later in map order wins: of " A" and "A", both with
// values, "A" does, since a blank sorts first.
std::map<std::string, std::string> CleanMap(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string tk(base::TrimSpace(k)), tv(base::TrimSpace(v));
    if (!tk.empty() && !tv.empty()) out[tk] = tv;
  }
  return out;
}

}  // namespace

// Strips one matching pair of quotes and the blanks on both sides of it. The size test keeps a
// lone quote from matching itself. Only one layer goes per call, so "'x'" becomes 'x' with its
// single quotes still on.
std::string NormalizeSkillName(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = base::TrimSpace(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

// Names that steer how a child process loads libraries, Python modules or OpenSSL settings. Case
// and outer blanks are ignored, so ld_preload matches too. Skill configuration can neither satisfy
// a requirement for such a name nor set it in a run environment.
bool IsBlockedSkillEnvKey(std::string_view key) {
  static const std::set<std::string, std::less<>> kBlocked = {
      "LD_PRELOAD",       "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_FORCE_FLAT_NAMESPACE",
      "PYTHONHOME",       "PYTHONPATH",      "PYTHONSTARTUP",     "PYTHONUSERBASE",        "OPENSSL_CONF"};
  return kBlocked.count(base::ToUpperASCII(base::TrimSpace(key))) > 0;
}

// ---- NormalizedFSSource ----

base::Result<std::shared_ptr<NormalizedFSSource>> NormalizedFSSource::New(std::vector<fs::path> roots) {
  auto base = skill::FSSource::New(std::move(roots));
  if (!base) return tl::unexpected(base.error());
  std::shared_ptr<NormalizedFSSource> repo(new NormalizedFSSource(std::move(*base)));
  // Until this runs the alias map is empty and each lookup would report the skill as not found.
  repo->RebuildAliases();
  return repo;
}

// The new map is built before the lock is taken, so readers wait only for the move.
void NormalizedFSSource::RebuildAliases() {
  std::map<std::string, std::string> aliases;
  for (const auto& s : base_->Summaries()) {
    std::string n = NormalizeSkillName(s.name);
    if (!n.empty()) aliases.emplace(std::move(n), s.name);  // the first one wins
  }
  std::unique_lock lock(mu_);
  aliases_ = std::move(aliases);
}

std::vector<skill::Summary> NormalizedFSSource::Summaries() {
  std::vector<skill::Summary> out;
  std::set<std::string> seen;
  for (auto& s : base_->Summaries()) {
    std::string n = NormalizeSkillName(s.name);
    // Keeps the first skill for each cleaned name, the same choice as in RebuildAliases, so a
    // listed name and its lookup mean the same skill. The set takes a copy of n, which leaves n
    // free to be moved below.
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back({std::move(n), std::move(s.description)});
  }
  return out;
}

// Turns a caller's name into the one the base knows. It returns a copy, so the result stays good
// after the lock is released and the map replaced.
base::Result<std::string> NormalizedFSSource::Listed(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = aliases_.find(NormalizeSkillName(name));
  if (it == aliases_.end()) return base::Err("skill {} not found", base::Quote(name));
  return it->second;
}

base::Result<skill::Skill> NormalizedFSSource::Get(const std::string& name) {
  auto listed = Listed(name);
  if (!listed) return tl::unexpected(listed.error());
  auto s = base_->Get(*listed);
  if (!s) return tl::unexpected(s.error());
  // The base knows the skill by its listed name; cleaning it here makes the answer agree with
  // Summaries.
  s->summary.name = NormalizeSkillName(s->summary.name);
  return s;
}

base::Result<fs::path> NormalizedFSSource::Path(const std::string& name) {
  auto listed = Listed(name);
  if (!listed) return tl::unexpected(listed.error());
  return base_->Path(*listed);
}

// The base goes first because the aliases come from its listing. If it fails, the old aliases stay
// in place.
base::Status NormalizedFSSource::Refresh() {
  if (auto st = base_->Refresh(); !st) return st;
  RebuildAliases();
  return base::Ok();
}

std::vector<fs::path> NormalizedFSSource::Roots() const { return base_ ? base_->Roots() : std::vector<fs::path>{}; }

// ---- FileRepository ----

std::map<std::string, SkillConfig> NormalizeSkillConfigs(const std::map<std::string, SkillConfig>& configs) {
  // Enabled is copied as it stands, because unset differs from false: unset leaves the decision to
  // the other checks. When two keys are equal once trimmed, the later entry replaces the earlier
  // one whole; they aren't merged.
  std::map<std::string, SkillConfig> out;
  for (const auto& [k, c] : configs) {
    std::string key(base::TrimSpace(k));
    if (key.empty()) continue;
    SkillConfig n;
    n.Enabled = c.Enabled;
    n.APIKey = std::string(base::TrimSpace(c.APIKey));
    n.Env = CleanMap(c.Env);
    n.RunEnv = CleanMap(c.RunEnv);
    out[key] = std::move(n);
  }
  return out;
}

FileRepository::Option WithSkillConfigs(std::map<std::string, SkillConfig> configs) {
  return [configs = std::move(configs)](FileRepository& r) { r.skill_configs_ = NormalizeSkillConfigs(configs); };
}

base::Result<std::shared_ptr<FileRepository>> FileRepository::New(std::vector<fs::path> roots,
                                                                  std::vector<Option> options) {
  // Passed by copy, since roots is moved into the repository further down.
  auto base = NormalizedFSSource::New(roots);
  if (!base) return tl::unexpected(base.error());
  std::shared_ptr<FileRepository> repo(new FileRepository());
  repo->base_ = std::move(*base);
  repo->roots_ = std::move(roots);
  // Options have to run before indexing, because the configuration they set decides which skills
  // are eligible. Calling an empty std::function would throw, hence the test.
  for (const auto& o : options) {
    if (o) o(*repo);
  }
  repo->IndexLocked();  // not yet shared: no lock needed
  return repo;
}

// The skill key is tried before the name, so with entries for both the one under the key is used.
// The pointer leads into skill_configs_ and holds only while the caller keeps mu_ locked and the
// map is unchanged.
const SkillConfig* FileRepository::ResolveConfig(std::string_view key, std::string_view name) const {
  if (skill_configs_.empty()) return nullptr;
  for (std::string_view k : {base::TrimSpace(key), base::TrimSpace(name)}) {
    if (k.empty()) continue;
    if (auto it = skill_configs_.find(std::string(k)); it != skill_configs_.end()) return &it->second;
  }
  return nullptr;
}

// Compares path text alone, without touching the disk. With root /opt/s, the folder /opt/s/weather
// gives "weather" and counts; /opt/s itself gives "." and /opt/x gives "../x", so neither does. An
// empty result means no relative path exists, as between an absolute and a relative one.
bool FileRepository::IsBundledFolder(const fs::path& folder) const {
  const std::string root(base::TrimSpace(bundled_root_));
  if (root.empty() || folder.empty()) return false;
  const std::string rel = base::ReplaceAll(folder.lexically_relative(root).generic_string(), "\\", "/");
  if (rel.empty() || rel == "." || rel == ".." || base::HasPrefix(rel, "../")) return false;
  return true;
}

// The process environment is asked first and counts even for blocked names. After that the skill's
// own configuration may supply the value, where the API key stands in for the primary variable
// only.
bool FileRepository::EnvPresent(const std::string& e, const std::string& primary, const SkillConfig* cfg) {
  if (!base::TrimSpace(ProcessEnv(e)).empty()) return true;
  if (IsBlockedSkillEnvKey(e) || !cfg) return false;
  auto it = cfg->Env.find(e);
  if (it != cfg->Env.end() && !base::TrimSpace(it->second).empty()) return true;
  return !base::TrimSpace(cfg->APIKey).empty() && !primary.empty() && e == primary;
}

// A key is present when it is listed itself or when something lies below it. For "weather", the
// search from "weather." lands on "weather.units"; the added dot keeps "weatherstation" from
// counting. The caller passes k in lower case.
bool FileRepository::ConfigPresent(const std::string& k) const {
  if (config_keys_.empty()) return false;
  auto it = config_keys_.lower_bound(k + ".");
  return config_keys_.count(k) > 0 || (it != config_keys_.end() && base::HasPrefix(*it, k + "."));
}

// Returns an empty string for a skill that may be served, else the first reason met. The config
// switch and the bundled list come first, so they bind skills marked Always and skills without a
// block as well; both kinds skip the requirement checks after that.
std::string FileRepository::Eligibility(const std::string& name, const fs::path& folder,
                                        const std::optional<ZuduVozuMetadata>& meta, const std::string& key) const {
  const SkillConfig* cfg = ResolveConfig(key, name);
  // Only an explicit false refuses here; an explicit true doesn't spare the skill the checks
  // below.
  if (cfg && cfg->Enabled.has_value() && !*cfg->Enabled) return "disabled by config";
  // An empty allow list means no restriction, and folders outside the bundled root are never held
  // to it.
  if (IsBundledFolder(folder) && !allow_bundled_.empty()) {
    std::string k(base::TrimSpace(key));
    if (k.empty()) k = std::string(base::TrimSpace(name));
    if (!allow_bundled_.count(k) && !allow_bundled_.count(name)) return "blocked by allow_bundled";
  }
  if (!meta || meta->Always) return "";

  if (!meta->OS.empty()) {
    bool match = false;
    for (const auto& os : meta->OS) {
      std::string o = base::ToLowerASCII(base::TrimSpace(os));
      if (o == "win32") o = "windows";
      if (o == kHostOS) match = true;
    }
    if (!match) return fmt::format("os mismatch (allowed: {})", base::Join(meta->OS, ", "));
  }

  // Shared by the bins, env and config checks. Each returns as soon as it holds something, so it
  // is empty again when the next one starts.
  std::vector<std::string> missing;
  for (const auto& b : NormalizeList(meta->Requires.Bins)) {
    if (!Found(b)) missing.push_back(b);
  }
  if (!missing.empty()) {
    return fmt::format("missing bins: {}; searched PATH dirs: {}; fix: {}", base::Join(missing, ", "),
                       SearchFoldersText(), kBinsFix);
  }
  const std::vector<std::string> any = NormalizeList(meta->Requires.AnyBins);
  // none_of is true for an empty list, so without the first test a skill that declares no
  // alternatives would be refused.
  if (!any.empty() && std::none_of(any.begin(), any.end(), Found)) {
    return fmt::format("missing anyBins (need one): {}; searched PATH dirs: {}; fix: {}", base::Join(any, ", "),
                       SearchFoldersText(), kAnyBinsFix);
  }

  const std::string primary(base::TrimSpace(meta->PrimaryEnv));
  for (const auto& e : NormalizeList(meta->Requires.Env)) {
    if (!EnvPresent(e, primary, cfg)) missing.push_back(e);
  }
  if (!missing.empty()) return fmt::format("missing env: {}", base::Join(missing, ", "));

  for (const auto& c : meta->Requires.Config) {
    std::string k = base::ToLowerASCII(base::TrimSpace(c));
    if (!k.empty() && !ConfigPresent(k)) missing.push_back(k);
  }
  if (!missing.empty()) return fmt::format("missing config: {}", base::Join(missing, ", "));
  return "";
}

// The caller holds mu_ exclusively or, as in New, is the sole owner. A complete new index replaces
// the old one at the end, so nothing remains of skills that have gone from disk.
void FileRepository::IndexLocked() {
  Index next;
  if (!base_) {
    index_ = std::move(next);
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : base_->Summaries()) {
    if (!base::TrimSpace(s.name).empty()) names.push_back(s.name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto folder = base_->Path(name);
    // Such a skill gets no entry at all, not even a reason, and CheckServed then gives its plain
    // message.
    if (!folder) continue;
    std::optional<ZuduVozuMetadata> meta;
    if (auto fm = ParseFrontMatterFile(*folder / skill::kSkillFile)) {
      if (auto block = ParseZuduVozuMetadata(fm->metadata); block && block->found) meta = std::move(block->meta);
    }
    if (meta) {
      for (std::string* f : {&meta->SkillKey, &meta->PrimaryEnv, &meta->Emoji, &meta->Homepage}) {
        *f = std::string(base::TrimSpace(*f));
      }
    }
    std::string key = meta && !meta->SkillKey.empty() ? meta->SkillKey : name;
    next.skill_key[name] = key;
    // Stored before the verdict and whatever it turns out to be, so DependencySources can also
    // list what a refused skill needs.
    if (meta) next.metas[name] = *meta;
    std::string reason = Eligibility(name, *folder, meta, key);
    if (reason.empty()) {
      next.eligible.insert(name);
      next.base_dirs[name] = *folder;
    } else {
      next.reasons[name] = reason;
      if (debug_) logger::Infof("skip skill {}: {}", base::Quote(name), reason);
    }
  }
  index_ = std::move(next);
}

// Needs mu_ held by the caller. An unknown name gets the same answer as a refused skill without a
// stored reason. The index is keyed by cleaned names, and this lookup takes the name exactly as
// given.
base::Status FileRepository::CheckServed(const std::string& name) const {
  if (base::TrimSpace(name).empty()) return base::Err("empty skill name");
  if (!index_.eligible.count(name)) {
    auto it = index_.reasons.find(name);
    if (it != index_.reasons.end() && !base::TrimSpace(it->second).empty()) {
      return base::Err("skill {} is disabled: {}", base::Quote(name), it->second);
    }
    return base::Err("skill {} is disabled", base::Quote(name));
  }
  return base::Ok();
}

std::vector<skill::Summary> FileRepository::Summaries() {
  std::shared_lock lock(mu_);
  std::vector<skill::Summary> out;
  if (!base_) return out;
  for (auto& s : base_->Summaries()) {
    if (index_.eligible.count(s.name)) out.push_back(std::move(s));
  }
  return out;
}

base::Result<skill::Skill> FileRepository::Get(const std::string& name) {
  std::shared_lock lock(mu_);
  if (auto st = CheckServed(name); !st) return tl::unexpected(st.error());
  auto s = base_->Get(name);
  if (!s) return tl::unexpected(s.error());
  fs::path folder;
  if (auto it = index_.base_dirs.find(name); it != index_.base_dirs.end()) folder = it->second;
  if (folder.empty()) {
    if (auto p = base_->Path(name)) folder = *p;
  }
  if (!folder.empty()) {
    const std::string dir = folder.string();
    // With the folder /s/weather, "{baseDir}/run.sh" becomes "/s/weather/run.sh", in the body and
    // in each attached document.
    s->body = base::ReplaceAll(s->body, "{baseDir}", dir);
    for (auto& d : s->documents) d.content = base::ReplaceAll(d.content, "{baseDir}", dir);
  }
  return s;
}

base::Result<fs::path> FileRepository::Path(const std::string& name) {
  std::shared_lock lock(mu_);
  if (auto st = CheckServed(name); !st) return tl::unexpected(st.error());
  return base_->Path(name);
}

std::optional<std::map<std::string, std::string>> FileRepository::SkillRunEnv(const base::Context&,
                                                                              const std::string& name_in) {
  // No value means that no configuration entry applies; an empty map means that one does but
  // yields no usable variable. Eligibility plays no part here.
  std::shared_lock lock(mu_);
  const std::string name(base::TrimSpace(name_in));
  if (!base_ || name.empty()) return std::nullopt;
  std::string primary;
  if (auto it = index_.metas.find(name); it != index_.metas.end()) primary = base::TrimSpace(it->second.PrimaryEnv);
  std::string key;
  if (auto it = index_.skill_key.find(name); it != index_.skill_key.end()) key = base::TrimSpace(it->second);
  const SkillConfig* cfg = ResolveConfig(key, name);
  if (!cfg) return std::nullopt;
  std::map<std::string, std::string> env;
  // Env comes second, so it overrides RunEnv: MODE=a there and MODE=b here gives b.
  for (const auto* m : {&cfg->RunEnv, &cfg->Env}) {
    for (const auto& [k, v] : *m) {
      std::string tk(base::TrimSpace(k)), tv(base::TrimSpace(v));
      if (tk.empty() || tv.empty() || IsBlockedSkillEnvKey(tk)) continue;
      env[tk] = tv;
    }
  }
  const std::string api_key(base::TrimSpace(cfg->APIKey));
  // The API key fills the primary variable only when neither map has set it, so an explicit value
  // wins.
  if (!primary.empty() && !api_key.empty() && !IsBlockedSkillEnvKey(primary) && !env.count(primary)) {
    env[primary] = api_key;
  }
  return env;
}

base::Result<std::vector<deps::Source>> FileRepository::DependencySources(const std::vector<std::string>& names) {
  std::shared_lock lock(mu_);
  std::vector<deps::Source> out;
  if (!base_) return out;
  // Entries may be comma lists, and repeats are dropped: {"a, b", "a"} asks for a and b. An empty
  // request selects every skill that has a block.
  std::vector<std::string> wanted;
  for (const auto& entry : names) {
    for (const auto& part : base::Split(entry, ",")) {
      std::string p(base::TrimSpace(part));
      if (!p.empty() && std::find(wanted.begin(), wanted.end(), p) == wanted.end()) wanted.push_back(std::move(p));
    }
  }
  std::map<std::string, std::string> descriptions;
  for (const auto& s : base_->Summaries()) {
    descriptions[std::string(base::TrimSpace(s.name))] = std::string(base::TrimSpace(s.description));
  }
  for (const auto& [name, meta] : index_.metas) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    out.push_back({.Name = name, .Description = descriptions[name], .Requires = meta.Requires, .Install = meta.Install});
  }
  std::sort(out.begin(), out.end(), [](const deps::Source& a, const deps::Source& b) { return a.Name < b.Name; });
  // One name without a result fails the whole call. That includes a skill that exists but has no
  // decoded block, since only metas is searched.
  for (const auto& w : wanted) {
    if (std::none_of(out.begin(), out.end(), [&](const deps::Source& s) { return s.Name == w; })) {
      return base::Err("unknown skill: {}", w);
    }
  }
  return out;
}

base::Status FileRepository::Refresh() {
  // Held over both the rescan and the indexing, so no reader of this class meets new files with an
  // old index. If the rescan fails, the old index stays. The base takes its own lock inside this
  // one.
  std::unique_lock lock(mu_);
  if (base_) {
    if (auto st = base_->Refresh(); !st) return st;
  }
  IndexLocked();
  return base::Ok();
}

// Replaces the whole set, which also discards switches made earlier through SetSkillEnabled.
void FileRepository::SetSkillConfigs(const std::map<std::string, SkillConfig>& configs) {
  std::unique_lock lock(mu_);
  skill_configs_ = NormalizeSkillConfigs(configs);
  IndexLocked();
}

base::Status FileRepository::SetSkillEnabled(const std::string& key_in, bool enabled) {
  const std::string key(base::TrimSpace(key_in));
  if (key.empty()) return base::Err("skill config key is required");
  std::unique_lock lock(mu_);
  // Creates the entry if there is none and otherwise changes only this field. An entry made under
  // a skill's name has no effect while another exists under its key, because ResolveConfig tries
  // the key first.
  skill_configs_[key].Enabled = enabled;
  IndexLocked();
  return base::Ok();
}

// The callback runs under the shared lock, so the listing and the index it sees belong together;
// the listing includes refused skills. It must not call Refresh or a setter, which would wait for
// this very lock, nor keep the references after it returns. Without a base it isn't called.
bool FileRepository::Read(const std::function<void(const std::vector<skill::Summary>&, const Index&)>& fn) {
  std::shared_lock lock(mu_);
  if (!base_) return false;
  fn(base_->Summaries(), index_);
  return true;
}

}  // namespace brindell::service::work::skills
