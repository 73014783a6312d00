// The local model registry: the GGUF models the user imported from files that
// stay where they are, kept in memory and in "<data dir>/registry/
// local_models.json". The inference manager opens it once and keeps it; the
// import, the removal and the building of imported model records use it. The
// system never copies, moves or deletes a registered file.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "manager/localmodel/gguf.h"

namespace brindell::manager::localmodel {

// One imported GGUF model; also its JSON form in the registry file.
struct Record {
  std::string Name;  // unique without regard to letter case
  std::string Type;  // "text-generation" or "multimodal"
  std::string Runtime;  // always "llama.cpp"
  std::string MainGGUFPath;
  std::string MMProjPath;  // omitted when empty
  std::string DFlashPath;  // omitted when empty
  LocalizedText DisplayName;  // omitted when empty
  LocalizedText Description;  // omitted when empty
  base::Json DetectedParameters;  // omitted when empty; holds "context_size" once loaded or added
  base::Time ImportedAt;
};
void to_json(base::OrderedJson& j, const Record& v);
void from_json(const base::Json& j, Record& v);

// Fills the defaults: trimmed name, runtime and paths, cleaned paths, the
// import time, display names and descriptions.
void normalizeRecord(Record& r);
// The first rule the record breaks; no file is looked at.
base::Status validateRecord(const Record& r);
// True iff "context_size" is a positive number.
bool hasPositiveContextSize(const base::Json& params);
// Gives the record a positive "context_size" from a probe of its file, else
// 32768; true when the record changed.
bool ensureRecordDetectedContextSize(Record& r);

class Registry {
 public:
  // The file's path.
  const std::string& Path() const { return path_; }
  // Every record, ordered by lower-cased name.
  std::vector<Record> List() const;
  // The record whose trimmed name equals name (trimmed) ignoring case.
  bool GetByName(std::string_view name, Record* out) const;
  // Adds a new record; refuses a name that exists in any letter case. The
  // file is written atomically, and when the write fails the record is not
  // added.
  base::Status Add(Record r);
  // Replaces the record of that name (any case) or adds it.
  base::Status Upsert(Record r);
  // Removes every record of that name (trimmed, any case); true when one
  // was. A failed write is reported and the records stay.
  base::Result<bool> Delete(std::string_view name);

 private:
  friend base::Result<std::shared_ptr<Registry>> NewRegistry(std::string_view data_dir);
  explicit Registry(std::string path) : path_(std::move(path)) {}
  base::Status load();
  base::Status saveLocked(const std::vector<Record>& records) const;

  std::string path_;
  mutable std::shared_mutex mu_;  // guards data_
  std::vector<Record> data_;
};

// Opens the registry of data_dir, creating the folder and an empty file on
// first use; fails on a blank folder, an unreadable or damaged file or an
// invalid record.
base::Result<std::shared_ptr<Registry>> NewRegistry(std::string_view data_dir);

// Sorts records by lower-cased name, byte order.
void sortRecords(std::vector<Record>& records);

}  // namespace brindell::manager::localmodel
