/*
 * Keeps each model's launch history and last good settings as one JSON file per model, named by
 * the sanitised model name. Saving a launch loads the whole list, appends, trims it if needed and
 * writes it all back; saving settings simply replaces the file. Reads parse the file anew each
 * time, as nothing is cached in memory. Public methods take the store's mutex, and the private
 * loader relies on its caller holding it. Each store object has its own mutex, so two objects over
 * the same folder do not exclude each other.
 */
#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text/text.h"
#include "manager/modelrecord/modelrecord.h"

namespace brindell::manager::modelrecord {

namespace fs = std::filesystem;

namespace {

// Makes an absent key read as empty text, the counterpart of to_json leaving empty optional values
// out.
std::string StringAt(const base::Json& j, const char* key) {
  auto v = base::GetString(j, key);
  return v ? *v : std::string();
}

// A missing or unparsable time becomes a default Time instead of failing the whole file.
base::Time TimeAt(const base::Json& j, const char* key) {
  auto v = base::GetString(j, key);
  if (!v) return {};
  auto t = base::ParseRFC3339(*v);
  return t ? *t : base::Time();
}

int IntAt(const base::Json& j, const char* key) {
  auto v = base::GetInt(j, key);
  return v ? static_cast<int>(*v) : 0;
}

// Stored times read back in the zone they were written in; new ones are local.
std::string StoredTime(const base::Time& t) { return t.FormatRFC3339Nano(); }

// The sort is stable, so records with equal start times keep the order they had in the list.
void SortNewestFirst(std::vector<ModelLaunchRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const ModelLaunchRecord& a, const ModelLaunchRecord& b) { return a.StartTime > b.StartTime; });
}

// Called after a failed read to tell a missing file from one that exists but can't be read. A
// dangling symbolic link does not count as missing, because the link itself is examined, not its
// target.
bool IsNotFound(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

}  // namespace

// Keys are written in the order they are assigned here, so moving a line changes the layout of the
// file.
void to_json(base::OrderedJson& j, const ModelLaunchRecord& r) {
  j = base::OrderedJson::object();
  j["id"] = r.ID;
  j["model_name"] = r.ModelName;
  if (!r.ModelType.empty()) j["model_type"] = r.ModelType;
  j["inference_engine"] = r.InferenceEngine;
  if (!r.AppVersion.empty()) j["app_version"] = r.AppVersion;
  if (r.StartOptionsVersion != 0) j["start_options_version"] = r.StartOptionsVersion;
  j["start_time"] = StoredTime(r.StartTime);
  // Unlike the optional keys, options is written even when null. Going through text converts
  // between the two JSON types.
  j["options"] = r.Options.is_null() ? base::OrderedJson(nullptr) : base::OrderedJson::parse(r.Options.dump());
  j["port"] = r.Port;
  j["status"] = r.Status;
  if (!r.ErrorMessage.empty()) j["error_message"] = r.ErrorMessage;
}

// Resets the target first, so no old field survives. An item that is not an object yields a blank
// record, not an error.
void from_json(const base::Json& j, ModelLaunchRecord& r) {
  r = ModelLaunchRecord{};
  if (!j.is_object()) return;
  r.ID = StringAt(j, "id");
  r.ModelName = StringAt(j, "model_name");
  r.ModelType = StringAt(j, "model_type");
  r.InferenceEngine = StringAt(j, "inference_engine");
  r.AppVersion = StringAt(j, "app_version");
  r.StartOptionsVersion = IntAt(j, "start_options_version");
  r.StartTime = TimeAt(j, "start_time");
  // Anything but an object, including the null that to_json writes, leaves Options null.
  if (auto it = j.find("options"); it != j.end() && it->is_object()) r.Options = *it;
  r.Port = IntAt(j, "port");
  r.Status = StringAt(j, "status");
  r.ErrorMessage = StringAt(j, "error_message");
}

void to_json(base::OrderedJson& j, const LaunchConfig& c) {
  j = base::OrderedJson::object();
  j["model_name"] = c.ModelName;
  if (!c.ModelType.empty()) j["model_type"] = c.ModelType;
  j["inference_engine"] = c.InferenceEngine;
  if (!c.LlamaCppVariant.empty()) j["llama_cpp_variant"] = c.LlamaCppVariant;
  // An empty table is not written, so it reads back as null rather than as an empty object.
  if (c.Options.is_object() && !c.Options.empty()) j["options"] = base::OrderedJson::parse(c.Options.dump());
  j["updated_at"] = StoredTime(c.UpdatedAt);
}

void from_json(const base::Json& j, LaunchConfig& c) {
  c = LaunchConfig{};
  if (!j.is_object()) return;
  c.ModelName = StringAt(j, "model_name");
  c.ModelType = StringAt(j, "model_type");
  c.InferenceEngine = StringAt(j, "inference_engine");
  c.LlamaCppVariant = StringAt(j, "llama_cpp_variant");
  if (auto it = j.find("options"); it != j.end() && it->is_object()) c.Options = *it;
  c.UpdatedAt = TimeAt(j, "updated_at");
}

void to_json(base::OrderedJson& j, const ChatOptionMismatch& m) {
  j = base::OrderedJson::object();
  j["key"] = m.Key;
  // Null values are left out, but the two presence flags are written in any case, so a reader can
  // still tell which side had the option.
  if (!m.RecordValue.is_null()) j["record_value"] = base::OrderedJson::parse(m.RecordValue.dump());
  if (!m.WantValue.is_null()) j["want_value"] = base::OrderedJson::parse(m.WantValue.dump());
  j["record_present"] = m.RecordPresent;
  j["want_present"] = m.WantPresent;
}

// Replaces byte by byte, so the length before ".json" stays the same: "org/model:Q4" becomes
// "org_model_Q4.json". Without this, the slash would make "org" a sub-folder.
std::string ModelFileName(std::string_view model_name) {
  std::string out(model_name);
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out + ".json";
}

// ---- Launch records ----

base::Result<std::shared_ptr<FileRecordStore>> NewFileRecordStore(const fs::path& data_dir) {
  const fs::path dir = data_dir / "launch_records";
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    return base::WrapErr(st.error(), "failed to create launch records directory: {}");
  }
  // The constructor is private and open to this friend function, which std::make_shared could not
  // call it through; hence the plain new.
  return std::shared_ptr<FileRecordStore>(new FileRecordStore(dir));
}

// Takes no lock itself: the caller must hold mu_, shared or exclusive. Returns the records in file
// order, which need not be newest first.
base::Result<std::vector<ModelLaunchRecord>> FileRecordStore::loadModelRecords(const std::string& model_name) const {
  const fs::path path = dir_ / ModelFileName(model_name);
  auto text = base::ReadFile(path);
  if (!text) {
    // No file means no launches yet, which is an empty history. Other read failures are passed on,
    // so SaveRecord does not mistake an unreadable history for an empty one and overwrite it.
    if (IsNotFound(path)) return std::vector<ModelLaunchRecord>{};
    return tl::unexpected(text.error());
  }
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return base::WrapErr(parsed.error(), "failed to unmarshal records: {}");
  std::vector<ModelLaunchRecord> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return base::Err("failed to unmarshal records: the file holds no list");
  for (const auto& item : *parsed) out.push_back(item.get<ModelLaunchRecord>());
  return out;
}

base::Status FileRecordStore::SaveRecord(ModelLaunchRecord* record) {
  if (record == nullptr) return base::Err("record is nil");
  // Held exclusively from load to write; otherwise two saves could read the same list and the
  // second write would lose the first one's record.
  std::unique_lock lock(mu_);
  // Set in the caller's record before the file is loaded, so the ID stays there even if the save
  // then fails.
  if (record->ID.empty()) record->ID = record->ModelName + "_" + std::to_string(base::Time::Now().UnixNano());
  auto records = loadModelRecords(record->ModelName);
  if (!records) return tl::unexpected(records.error());
  records->push_back(*record);
  // Sorting happens just when the limit is passed; below it the file stays in save order. With 51
  // records the one with the oldest start time goes, which can be the new one if it started before
  // all the others. The limit applies per file, so names that share a file share the 50 places.
  if (records->size() > kMaxRecords) {
    SortNewestFirst(*records);
    records->resize(kMaxRecords);
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& r : *records) list.push_back(r);
  if (auto st = base::WriteFileAtomic(dir_ / ModelFileName(record->ModelName), base::EncodeJSONIndent(list), 0644);
      !st) {
    return base::WrapErr(st.error(), "failed to write temp file: {}");
  }
  return {};
}

base::Result<std::vector<ModelLaunchRecord>> FileRecordStore::GetRecordsByModel(const std::string& model_name) {
  std::shared_lock lock(mu_);
  auto records = loadModelRecords(model_name);
  if (!records) return records;
  SortNewestFirst(*records);
  return records;
}

base::Result<ModelLaunchRecord> FileRecordStore::GetLastRecordByModel(const std::string& model_name) {
  // Takes no lock here, because GetRecordsByModel does, and a std::shared_mutex must not be locked
  // again by a thread that already holds it.
  auto records = GetRecordsByModel(model_name);
  if (!records) return tl::unexpected(records.error());
  if (records->empty()) return base::Err("no launch record found for model: {}", model_name);
  return records->front();
}

base::Result<std::vector<ModelLaunchRecord>> FileRecordStore::GetAllRecords() {
  std::shared_lock lock(mu_);
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return base::Err("failed to read launch records directory: {}", ec.message());
  std::vector<ModelLaunchRecord> all;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ec) || !base::HasSuffix(name, ".json")) continue;
    // Cuts off the five characters of ".json" and lets the loader add them again. The sanitised
    // name holds no forbidden character, so "org_model" leads back to the same file.
    auto records = loadModelRecords(name.substr(0, name.size() - 5));
    // A file that can't be loaded is passed over, so one broken history does not hide the other
    // models.
    if (!records) continue;
    all.insert(all.end(), records->begin(), records->end());
  }
  // Files come in no fixed order and each list is in file order, so the sort has to wait until all
  // are joined.
  SortNewestFirst(all);
  return all;
}

base::Status FileRecordStore::DeleteRecordsByModel(const std::string& model_name) {
  std::unique_lock lock(mu_);
  std::error_code ec;
  // std::filesystem::remove reports a missing file through its return value, not through ec, so a
  // model without records gives success.
  fs::remove(dir_ / ModelFileName(model_name), ec);
  if (ec) return base::Err("failed to delete model records: {}", ec.message());
  return {};
}

// ---- Launch settings ----

base::Result<std::shared_ptr<FileLaunchConfigStore>> NewFileLaunchConfigStore(const fs::path& data_dir) {
  const fs::path dir = data_dir / "launch_config";
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    return base::WrapErr(st.error(), "failed to create launch config directory: {}");
  }
  return std::shared_ptr<FileLaunchConfigStore>(new FileLaunchConfigStore(dir));
}

base::Result<std::optional<LaunchConfig>> FileLaunchConfigStore::GetConfig(const std::string& model_name) {
  std::lock_guard lock(mu_);
  const fs::path path = dir_ / ModelFileName(model_name);
  auto text = base::ReadFile(path);
  if (!text) {
    // An empty optional means no settings were saved, and a file holding JSON null is treated the
    // same below. Unreadable or malformed files are errors instead.
    if (IsNotFound(path)) return std::optional<LaunchConfig>();
    return tl::unexpected(text.error());
  }
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return base::WrapErr(parsed.error(), "failed to unmarshal launch config: {}");
  if (parsed->is_null()) return std::optional<LaunchConfig>();
  if (!parsed->is_object()) return base::Err("failed to unmarshal launch config: the file holds no object");
  return std::optional<LaunchConfig>(parsed->get<LaunchConfig>());
}

base::Status FileLaunchConfigStore::SaveConfig(LaunchConfig* config) {
  if (config == nullptr) return base::Err("launch config is nil");
  std::lock_guard lock(mu_);
  // Changes the caller's object before the write, so the new time stays in it even when the write
  // fails.
  config->UpdatedAt = base::Time::Now().Local();
  base::OrderedJson j = *config;
  if (auto st = base::WriteFileAtomic(dir_ / ModelFileName(config->ModelName), base::EncodeJSONIndent(j), 0644); !st) {
    return base::WrapErr(st.error(), "failed to write launch config temp file: {}");
  }
  return {};
}

}  // namespace brindell::manager::modelrecord
