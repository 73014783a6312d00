// The restart notice: the update service leaves it in the data folder just
// before the apply helper starts, and the first start after the update
// hands it to the web panel once and deletes it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "shell/bridge/services.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::service::staup_notice {

inline constexpr const char* kNoticeFileName = "post_ota_restart_notice.json";

struct PostOtaRestartNotice {
  bool Show = false;
  std::string Version;
  std::map<std::string, std::vector<std::string>> ReleaseNotes;  // language tag -> lines; omitted when empty

  bool operator==(const PostOtaRestartNotice&) const = default;
};

base::OrderedJson ToJSON(const PostOtaRestartNotice& n);
// Reads a notice file's content; unknown keys are ignored.
base::Result<PostOtaRestartNotice> DecodePostOtaRestartNotice(std::string_view text);

// Writes the notice into data_dir (nothing when data_dir is empty),
// replacing an earlier one.
base::Status WritePostOtaRestartNotice(const std::string& data_dir, bool show, const std::string& version,
                                       const std::map<std::string, std::vector<std::string>>& release_notes);

struct ServiceOptions {};

class StartupNoticeService {
 public:
  // pending: this start carries --ota-update.
  StartupNoticeService(bool pending, std::string data_dir)
      : pendingPostOta_(pending), dataDir_(std::move(data_dir)) {}

  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  base::Status ServiceShutdown(const base::Context& ctx);

  // The notice once per process, and only for a start after an update;
  // Show false otherwise. A missing or unreadable file still says that the
  // application was updated, to the running version.
  base::Result<PostOtaRestartNotice> GetPostOtaRestartNotice(const base::Context& ctx);

 private:
  std::mutex mu_;  // serialises GetPostOtaRestartNotice, guards pendingPostOta_
  bool pendingPostOta_;
  std::string dataDir_;
};

// The service as the web panel reaches it ("StartupNoticeService").
std::shared_ptr<shell::FrontendService> NewStartupNoticePanelService(std::shared_ptr<StartupNoticeService> svc);

}  // namespace brindell::service::staup_notice
