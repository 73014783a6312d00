// The two small per-model JSON stores of the data folder: the history of a
// model's launch attempts ("launch_records") and the settings of its last
// successful launch ("launch_config"). The inference manager writes both and
// reuses the settings for automatic launches; the web panel and the model
// service read them. Also the comparison that tells the start dialog whether
// wanted llama.cpp chat options still equal the saved ones.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "base/text/time.h"

namespace brindell::manager::modelrecord {

// One launch attempt.
struct ModelLaunchRecord {
  std::string ID;  // given by the store when empty: "<model>_<unix nanoseconds>"
  std::string ModelName;
  std::string ModelType;  // omitted when empty
  std::string InferenceEngine;
  std::string AppVersion;       // omitted when empty
  int StartOptionsVersion = 0;  // omitted when 0
  base::Time StartTime;
  base::Json Options;  // null when the writer gave none
  int Port = 0;
  std::string Status;  // "success" or "failed"
  std::string ErrorMessage;  // omitted when empty
};

// The saved settings of a model's last successful launch.
struct LaunchConfig {
  std::string ModelName;
  std::string ModelType;  // omitted when empty
  std::string InferenceEngine;
  std::string LlamaCppVariant;  // omitted when empty
  base::Json Options;           // omitted when empty
  base::Time UpdatedAt;         // stamped by the store on every save
};

// One llama.cpp chat option whose saved and wanted values differ. A null
// value stands for an absent side.
struct ChatOptionMismatch {
  std::string Key;
  base::Json RecordValue;  // omitted when absent
  base::Json WantValue;    // omitted when absent
  bool RecordPresent = false;
  bool WantPresent = false;
  bool operator==(const ChatOptionMismatch&) const = default;
};

void to_json(base::OrderedJson& j, const ModelLaunchRecord& r);
void from_json(const base::Json& j, ModelLaunchRecord& r);
void to_json(base::OrderedJson& j, const LaunchConfig& c);
void from_json(const base::Json& j, LaunchConfig& c);
void to_json(base::OrderedJson& j, const ChatOptionMismatch& m);

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Appends the record to its model's history, giving it an ID when it has none.
  virtual base::Status SaveRecord(ModelLaunchRecord* record) = 0;
  // Newest first; empty when the model has none.
  virtual base::Result<std::vector<ModelLaunchRecord>> GetRecordsByModel(const std::string& model_name) = 0;
  // "no launch record found for model: <name>" when it has none.
  virtual base::Result<ModelLaunchRecord> GetLastRecordByModel(const std::string& model_name) = 0;
  // Every model's records, newest first.
  virtual base::Result<std::vector<ModelLaunchRecord>> GetAllRecords() = 0;
  // A model without records is no error.
  virtual base::Status DeleteRecordsByModel(const std::string& model_name) = 0;
  virtual base::Status Close() = 0;
};

class LaunchConfigStore {
 public:
  virtual ~LaunchConfigStore() = default;
  // nullopt (and no error) when the model has no saved settings.
  virtual base::Result<std::optional<LaunchConfig>> GetConfig(const std::string& model_name) = 0;
  // Stamps UpdatedAt and replaces the model's settings.
  virtual base::Status SaveConfig(LaunchConfig* config) = 0;
};

// The file of a model in a store folder: the characters Windows forbids in
// file names become "_", then ".json". Names that differ only there share a file.
std::string ModelFileName(std::string_view model_name);

class FileRecordStore final : public RecordStore {
 public:
  static constexpr std::size_t kMaxRecords = 50;

  base::Status SaveRecord(ModelLaunchRecord* record) override;
  base::Result<std::vector<ModelLaunchRecord>> GetRecordsByModel(const std::string& model_name) override;
  base::Result<ModelLaunchRecord> GetLastRecordByModel(const std::string& model_name) override;
  base::Result<std::vector<ModelLaunchRecord>> GetAllRecords() override;
  base::Status DeleteRecordsByModel(const std::string& model_name) override;
  base::Status Close() override { return {}; }

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  friend base::Result<std::shared_ptr<FileRecordStore>> NewFileRecordStore(const std::filesystem::path& data_dir);
  explicit FileRecordStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Result<std::vector<ModelLaunchRecord>> loadModelRecords(const std::string& model_name) const;

  std::filesystem::path dir_;
  std::shared_mutex mu_;  // guards the files of dir_
};

class FileLaunchConfigStore final : public LaunchConfigStore {
 public:
  base::Result<std::optional<LaunchConfig>> GetConfig(const std::string& model_name) override;
  base::Status SaveConfig(LaunchConfig* config) override;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  friend base::Result<std::shared_ptr<FileLaunchConfigStore>> NewFileLaunchConfigStore(
      const std::filesystem::path& data_dir);
  explicit FileLaunchConfigStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  std::mutex mu_;  // guards the files of dir_
};

// The store over "<data_dir>/launch_records", created (mode 0755) when missing.
base::Result<std::shared_ptr<FileRecordStore>> NewFileRecordStore(const std::filesystem::path& data_dir);
// The store over "<data_dir>/launch_config", created (mode 0755) when missing.
base::Result<std::shared_ptr<FileLaunchConfigStore>> NewFileLaunchConfigStore(const std::filesystem::path& data_dir);

// The llama.cpp chat options whose saved and wanted values differ, in a
// fixed key order; options the system filled in, and record-only values that
// equal the engine's default, do not count. Null tables count as empty.
std::vector<ChatOptionMismatch> ExplainChatStartParamsMismatch(const base::Json& saved, const base::Json& wanted,
                                                               bool moe);
// The llama.cpp options of a saved table to start with again, with their
// "_auto" marks; null when nothing applies.
base::Json ExtractHistoryLlamacppForStart(const base::Json& saved, bool moe);

}  // namespace brindell::manager::modelrecord
