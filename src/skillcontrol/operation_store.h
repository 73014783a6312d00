// The operation store: one record per skill operation in memory and in the
// file "skill-operations.json" of the data folder, each notable change
// published on the bus as "skill_operation_updated". Starts, progress, ends
// and cancels of every job pass through it; readers get copies. It runs no
// job itself. Progress changes are published at most once a second per
// operation (and only when the progress rose) and written about once a
// second; stage changes and ends always go out at once.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "event/event.h"
#include "skillcontrol/media_artifact.h"
#include "skillcontrol/operation.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::skillcontrol {

inline constexpr std::string_view kOperationsFileName = "skill-operations.json";
inline constexpr std::string_view kEventSkillOperationUpdated = "skill_operation_updated";
inline constexpr std::string_view kInterruptedError = "Brindell restarted before this operation finished";

// The progress a model start reports from the runtime layer.
struct ModelStartProgress {
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  std::string Stage;
  std::string RuntimeStage;
  std::string Runtime;
  std::string VariantID;
  std::int64_t Progress = 0;  // percent
  std::int64_t SpeedBPS = 0;
};

// "file does not exist" (code kNotExistCode), the not-found error of unknown
// operations and artifacts.
inline constexpr std::string_view kNotExistCode = "not_exist";
// The most an artifact read hands the panel in one answer (base64 makes it a
// third more); past it the read is refused with this code and the file's path.
inline constexpr std::size_t kArtifactInlineLimit = 16u << 20;
inline constexpr std::string_view kArtifactTooLargeCode = "artifact_too_large";
const base::Error& ErrOperationNotFound();

// The runtime name and variant, each trimmed and lower-cased, joined by "|".
std::string runtimeInstallKey(std::string_view runtime, std::string_view variant);
// The first value that is not blank, trimmed; "" when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// The percentage of a media stage (trimmed): queued 0, preparing_model 5,
// generating 10, saving 95, completed 100, anything else 0.
std::int64_t mediaStageProgress(std::string_view stage);

struct OperationStoreOptions {
  std::function<base::Time()> now;  // the wall clock; base::Time::Now when empty
  // Runs after a file write is flushed and before its rename (tests stop the process there).
  std::function<void()> before_rename;
};

class operationStore {
 public:
  // The result of the starts that hand out a job context.
  struct Started {
    std::optional<base::Context> ctx;  // none when an existing operation is returned
    Operation op;
    bool created = false;
  };

  // Prefer newOperationStore.
  operationStore(const std::filesystem::path& data_dir, std::shared_ptr<event::EventManager> events,
                 OperationStoreOptions options);
  operationStore(const operationStore&) = delete;
  operationStore& operator=(const operationStore&) = delete;

  // Starts. Each returns the active operation that already does the job
  // (created false, published nothing) or a new one, published and written.
  std::pair<Operation, bool> startDownload(const std::string& model);
  Started startModel(std::string_view model);
  Started startMedia(std::string_view kind, std::string_view model);
  Started startEnvironmentRepair(const std::vector<std::string>& issues);
  std::pair<Operation, bool> startRuntimeInstall(std::string_view runtime, std::string_view variant);

  // Progress. An unknown target or a status the update does not act on is dropped.
  void updateDownload(const std::string& model, std::string_view status, std::string_view stage,
                      std::int64_t progress, double speed, std::string_view message);
  void updateRuntimeInstall(std::string_view runtime, std::string_view status, std::string_view stage,
                            std::int64_t progress, double speed, std::string_view message);
  void updateModelStart(const std::string& id, const ModelStartProgress& p);
  void updateImageRuntimeProgress(const std::string& id, const ModelStartProgress& p);
  void updateMediaStage(const std::string& id, std::string_view stage);
  void updateMediaProgress(const std::string& id, std::string_view stage, std::int64_t percent);
  void updateOperationStage(const std::string& id, std::string_view stage);

  // Ends, whatever the record's status.
  void completeOperation(const std::string& id, std::string_view stage);
  // A context's own cancellation error (not one wrapping it) ends the
  // operation "cancelled", like a cancel asked for before.
  void failOperation(const std::string& id, const std::optional<base::Error>& err);
  void completeMediaWithResult(const std::string& id, const std::vector<SkillMediaArtifact>& artifacts,
                               const std::optional<AudioOperationResult>& audio);
  void failMedia(const std::string& id, const std::optional<base::Error>& err);

  // Asks an active operation to stop. Unknown: an empty record and
  // ErrOperationNotFound. Downloads and runtime installs are refused with
  // their copy: the model and runtime services cancel those.
  std::pair<Operation, base::Status> cancel(const std::string& id);
  void cancelDownload(const std::string& model);
  void cancelRuntimeInstall(std::string_view runtime);

  // Every record for no ids, else those named (unknown ids skipped), newest update first.
  std::vector<Operation> list(const std::vector<std::string>& ids) const;
  // An artifact's record with the file's data; the file is read outside the
  // lock. A file past kArtifactInlineLimit is refused with
  // kArtifactTooLargeCode and a message that names its path.
  base::Result<OperationArtifactContent> artifactContent(const std::string& id, std::int64_t index) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct operationRecord {
    Operation op;
    std::vector<std::string> ArtifactPaths;
    base::Time LastEmittedAt;
    std::int64_t LastEmittedProgress = 0;
    base::Time LastPersistedAt;
    // The record's JSON as the file holds it, made again after each change:
    // a write encodes only what changed since the last one.
    std::string encoded;
  };

  friend std::shared_ptr<operationStore> newOperationStore(const std::filesystem::path&,
                                                           std::shared_ptr<event::EventManager>, OperationStoreOptions);
  void load();
  operationRecord& newRecordLocked(std::string_view kind, std::string_view model, std::string_view stage);
  operationRecord* findLocked(const std::string& id);
  // The record a de-duplication entry names when it is still active.
  operationRecord* activeEntryLocked(const std::map<std::string, std::string>& index, const std::string& key);
  operationRecord* runtimeInstallEntryLocked(std::string_view runtime);
  base::Context registerCancelLocked(const std::string& id);
  void updateProgressRecordLocked(operationRecord& rec, std::string_view status, std::string_view stage,
                                  std::int64_t progress, double speed, std::string_view message,
                                  const std::function<void()>& remove_entry);
  void endLocked(operationRecord& rec);
  void failLocked(operationRecord& rec, const std::optional<base::Error>& err, bool drop_entries);
  void markCancellingLocked(operationRecord& rec);
  void persistAndEmitLocked(operationRecord& rec, bool force);
  bool shouldEmitOperation(const operationRecord& rec) const;
  void saveLocked();
  static Operation cloneOperationRecord(const operationRecord* rec);
  base::Time Now() const { return now_(); }

  std::filesystem::path path_;
  std::shared_ptr<event::EventManager> events_;
  std::function<base::Time()> now_;
  std::function<void()> before_rename_;

  mutable std::shared_mutex mu_;  // guards everything below; the file is written under it
  std::map<std::string, operationRecord> records_;
  std::map<std::string, std::string> downloads_;    // model name as given -> id
  std::map<std::string, std::string> modelStarts_;  // trimmed model name -> id
  std::map<std::string, std::string> runtimes_;     // runtime install key -> id
  std::map<std::string, base::CancelFunc> cancels_;
  bool set_aside_pending_ = false;  // the file did not parse: move it aside before the next write
};

// The store of the data folder's "skill-operations.json", loaded (records
// still active become "interrupted" and the file is rewritten). events may be null.
std::shared_ptr<operationStore> newOperationStore(const std::filesystem::path& data_dir,
                                                  std::shared_ptr<event::EventManager> events,
                                                  OperationStoreOptions options = {});

}  // namespace brindell::skillcontrol
