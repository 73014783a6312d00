/*
 * Carries a restart notice across an update as a small JSON file in the data folder.
 * WritePostOtaRestartNotice encodes and stores it; in a later process GetPostOtaRestartNotice
 * reads, deletes and returns it, provided the service was built as pending. Decoding failures
 * never reach the panel: they collapse into an empty notice, which is then filled with the running
 * version. The pending flag limits the hand-out to one per service object, and removing the file
 * limits it across starts.
 */
#include "service/staup_notice/notice.h"

#include "base/file.h"
#include "config/build_values.h"
#include "shell/bridge/binding.h"

#include <filesystem>
#include <system_error>

namespace brindell::service::staup_notice {

namespace fs = std::filesystem;

namespace {

fs::path NoticePath(const std::string& data_dir) { return fs::path(data_dir) / kNoticeFileName; }

// Reads the notice and removes the file whatever the reading gave: a notice
// is handed out at most once, and a broken one would otherwise come back at
// every start after an update.
PostOtaRestartNotice consumePostOtaRestartNotice(const std::string& data_dir) {
  // Without this check the path would be the bare file name, and a file in the working directory
  // would be read and deleted.
  if (data_dir.empty()) return {};
  const fs::path path = NoticePath(data_dir);
  auto text = base::ReadFile(path);
  std::error_code ec;
  // The error_code overload keeps a missing file or a failed removal from throwing; the result is
  // ignored because the text is already in memory.
  fs::remove(path, ec);
  if (!text) return {};
  auto notice = DecodePostOtaRestartNotice(*text);
  return notice ? *notice : PostOtaRestartNotice{};
}

}  // namespace

base::OrderedJson ToJSON(const PostOtaRestartNotice& n) {
  // The ordered object keeps the keys in insertion order, so the file's layout is stable.
  base::OrderedJson j = base::OrderedJson::object();
  j["show"] = n.Show;
  j["version"] = n.Version;
  if (!n.ReleaseNotes.empty()) j["release_notes"] = n.ReleaseNotes;
  return j;
}

base::Result<PostOtaRestartNotice> DecodePostOtaRestartNotice(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Err(parsed.error());
  if (!parsed->is_object()) return base::Err("the restart notice is not a JSON object");
  PostOtaRestartNotice n;
  try {
    // A missing or null key keeps the field's default, while a value of the wrong type makes get
    // throw, which becomes an error below. {"version": 61} therefore fails as a whole and no
    // half-filled notice gets out.
    if (auto it = parsed->find("show"); it != parsed->end() && !it->is_null()) n.Show = it->get<bool>();
    if (auto it = parsed->find("version"); it != parsed->end() && !it->is_null()) n.Version = it->get<std::string>();
    if (auto it = parsed->find("release_notes"); it != parsed->end() && !it->is_null()) {
      n.ReleaseNotes = it->get<std::map<std::string, std::vector<std::string>>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Err("decode the restart notice: {}", e.what());
  }
  return n;
}

base::Status WritePostOtaRestartNotice(const std::string& data_dir, bool show, const std::string& version,
                                       const std::map<std::string, std::vector<std::string>>& release_notes) {
  if (data_dir.empty()) return base::Ok();
  const fs::path path = NoticePath(data_dir);
  // The data folder may not exist yet, and the atomic write needs it in place.
  if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) return st;
  PostOtaRestartNotice n{show, version, release_notes};
  return base::WriteFileAtomic(path, base::EncodeJSONIndent(ToJSON(n)), 0644);
}

base::Status StartupNoticeService::ServiceStartup(const base::Context&, const ServiceOptions&) { return base::Ok(); }

base::Status StartupNoticeService::ServiceShutdown(const base::Context&) { return base::Ok(); }

base::Result<PostOtaRestartNotice> StartupNoticeService::GetPostOtaRestartNotice(const base::Context& ctx) {
  // Checked before the flag is touched, so a call that is already cancelled does not use up the
  // notice.
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  std::lock_guard lock(mu_);
  if (!pendingPostOta_) return PostOtaRestartNotice{};
  // Cleared before the file is read, so even a failed read counts as the one hand-out.
  pendingPostOta_ = false;
  PostOtaRestartNotice n = consumePostOtaRestartNotice(dataDir_);
  n.Show = true;  // the file's own value does not count: this start follows an update
  // Covers a missing or broken file as well as a notice saved with an empty version.
  if (n.Version.empty()) n.Version = config::GetBuildValues().Version;
  return n;
}

std::shared_ptr<shell::FrontendService> NewStartupNoticePanelService(std::shared_ptr<StartupNoticeService> svc) {
  // The hook and the bound method share ownership of svc, so it lives as long as the panel service
  // does. The local fs hides the namespace alias of that name here.
  auto fs = std::make_shared<shell::HookedService>(
      "StartupNoticeService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  shell::Bind(*fs, "GetPostOtaRestartNotice", svc, &StartupNoticeService::GetPostOtaRestartNotice);
  return fs;
}

}  // namespace brindell::service::staup_notice
