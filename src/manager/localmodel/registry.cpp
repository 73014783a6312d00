/*
 * Turns GGUF import records into a checked, sorted list that lives in memory and in one JSON file.
 * Records from a caller or from disk take the same path: normalizeRecord, then
 * ensureRecordDetectedContextSize, then validateRecord, and the order matters because the later
 * steps read the trimmed and cleaned fields. Writers build a changed copy of the list, save it
 * through saveLocked and only then swap it into data_, so a failed write leaves memory as it was.
 * Readers share mu_ and hand out copies, while writers hold it alone across both the save and the
 * swap.
 */
#include "manager/localmodel/registry.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "config/paths.h"

namespace brindell::manager::localmodel {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kFallbackContextSize = 32768;

bool IsGGUF(std::string_view path) { return base::ToLowerASCII(PathExt(path)) == ".gguf"; }

// The one test of name identity, used by lookup, clash check, replacement and deletion alike: " c
// " matches "C".
bool SameName(std::string_view a, std::string_view b) { return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b)); }

// Entries whose value is not a string are dropped without an error, and anything but an object
// gives an empty text.
LocalizedText TextsFrom(const base::Json& j) {
  LocalizedText out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::string StringFrom(const base::Json& j, const char* key) {
  auto v = base::GetString(j, key);
  return v ? *v : std::string();
}

}  // namespace

// Builds an ordered object, so the keys reach the file in the order they are set here.
void to_json(base::OrderedJson& j, const Record& v) {
  j = base::OrderedJson::object();
  j["name"] = v.Name;
  j["type"] = v.Type;
  j["runtime"] = v.Runtime;
  j["main_gguf_path"] = v.MainGGUFPath;
  if (!v.MMProjPath.empty()) j["mmproj_path"] = v.MMProjPath;
  if (!v.DFlashPath.empty()) j["dflash_path"] = v.DFlashPath;
  if (!v.DisplayName.empty()) j["display_name"] = v.DisplayName;
  if (!v.Description.empty()) j["description"] = v.Description;
  if (v.DetectedParameters.is_object() && !v.DetectedParameters.empty()) {
    // The two JSON types differ in how they keep their keys, so the value crosses over as text.
    j["detected_parameters"] = base::OrderedJson::parse(v.DetectedParameters.dump());
  }
  j["imported_at"] = v.ImportedAt.FormatRFC3339Nano();
}

// Lenient by design of its checks: a missing field stays empty here, and it is validateRecord that
// later refuses the record. The reset first keeps values of a reused Record from leaking through.
void from_json(const base::Json& j, Record& v) {
  v = Record{};
  if (!j.is_object()) return;
  v.Name = StringFrom(j, "name");
  v.Type = StringFrom(j, "type");
  v.Runtime = StringFrom(j, "runtime");
  v.MainGGUFPath = StringFrom(j, "main_gguf_path");
  v.MMProjPath = StringFrom(j, "mmproj_path");
  v.DFlashPath = StringFrom(j, "dflash_path");
  if (auto it = j.find("display_name"); it != j.end()) v.DisplayName = TextsFrom(*it);
  if (auto it = j.find("description"); it != j.end()) v.Description = TextsFrom(*it);
  if (auto it = j.find("detected_parameters"); it != j.end() && it->is_object()) v.DetectedParameters = *it;
  if (auto t = base::ParseRFC3339(StringFrom(j, "imported_at"))) v.ImportedAt = *t;
}

// Type is not trimmed, so validateRecord compares it exactly as given. Names must be trimmed
// before the display names are filled, since those copy r.Name.
void normalizeRecord(Record& r) {
  r.Name = base::TrimmedCopy(r.Name);
  r.Runtime = base::TrimmedCopy(r.Runtime);
  for (std::string* p : {&r.MainGGUFPath, &r.MMProjPath, &r.DFlashPath}) {
    *p = base::TrimmedCopy(*p);
    // An empty path skips the cleaning and stays empty, because empty is how to_json and
    // validateRecord recognise an absent path.
    if (!p->empty()) *p = config::CleanPath(*p);
  }
  if (r.ImportedAt.IsZero()) r.ImportedAt = base::Time::Now();
  if (r.DisplayName.empty()) r.DisplayName = {{"zh", r.Name}, {"en", r.Name}};
  if (r.Description.empty()) r.Description = {{"zh", "本地导入 GGUF 模型"}, {"en", "Imported local GGUF model"}};
  if (!r.DetectedParameters.is_object()) r.DetectedParameters = base::Json::object();
}

bool hasPositiveContextSize(const base::Json& params) {
  if (!params.is_object()) return false;
  auto it = params.find("context_size");
  if (it == params.end()) return false;
  // The unsigned test has to come first: the JSON library also reports unsigned numbers as
  // integers, and one above the int64 range would turn negative if read as signed.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  if (it->is_number_float()) return it->get<double>() > 0;
  return false;
}

// A record that already has a positive size returns early and its file is not probed. Otherwise
// the probe only adds keys that are absent. With {"context_size": "4096"} the key exists, so the
// probe's number is not taken, the text still fails the check, and the fallback overwrites it with
// 32768.
bool ensureRecordDetectedContextSize(Record& r) {
  if (!r.DetectedParameters.is_object()) r.DetectedParameters = base::Json::object();
  if (hasPositiveContextSize(r.DetectedParameters)) return false;
  if (auto probe = ProbeLocalModel(r.MainGGUFPath)) {
    for (const auto& [k, v] : probe->DetectedParameters.items()) {
      if (!r.DetectedParameters.contains(k)) r.DetectedParameters[k] = v;
    }
    if (hasPositiveContextSize(r.DetectedParameters)) return true;
  }
  r.DetectedParameters["context_size"] = kFallbackContextSize;
  return true;
}

// Expects a normalized record: runtime and type are compared exactly. A projector path on a
// text-generation record is not checked.
base::Status validateRecord(const Record& r) {
  if (base::TrimSpace(r.Name).empty()) return base::Err("name is required");
  if (r.Runtime != "llama.cpp") return base::Err("runtime must be {}", "llama.cpp");
  if (r.Type != "multimodal" && r.Type != "text-generation") return base::Err("unsupported local model type: {}", r.Type);
  if (base::TrimSpace(r.MainGGUFPath).empty()) return base::Err("main_gguf_path is required");
  if (!IsGGUF(r.MainGGUFPath)) return base::Err("main_gguf_path must be a .gguf file");
  if (r.Type == "multimodal") {
    if (base::TrimSpace(r.MMProjPath).empty()) return base::Err("mmproj_path is required for multimodal model");
    if (!IsGGUF(r.MMProjPath)) return base::Err("mmproj_path must be a .gguf file");
  }
  if (r.DFlashPath.empty()) return base::Ok();
  if (!IsGGUF(r.DFlashPath)) return base::Err("dflash_path must be a .gguf file");
  // Directories are compared without regard to case, so "/a/m.gguf" and "/A/d.gguf" count as
  // neighbours.
  if (!base::EqualFold(PathDir(r.MainGGUFPath), PathDir(r.DFlashPath))) {
    return base::Err("dflash_path must be in the same directory as main_gguf_path");
  }
  return base::Ok();
}

void sortRecords(std::vector<Record>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return base::ToLowerASCII(a.Name) < base::ToLowerASCII(b.Name);
  });
}

// ---- Registry ----

base::Result<std::shared_ptr<Registry>> NewRegistry(std::string_view data_dir) {
  if (base::TrimSpace(data_dir).empty()) return base::Err("data dir is empty");
  // The constructor is private and open only to this friend, which rules out std::make_shared.
  std::shared_ptr<Registry> reg(
      new Registry((fs::path(std::string(data_dir)) / "registry" / "local_models.json").string()));
  if (auto st = reg->load(); !st) return tl::unexpected(st.error());
  return reg;
}

std::vector<Record> Registry::List() const {
  std::shared_lock lock(mu_);
  return data_;
}

// A null out asks only whether the name exists. On a miss, out is left untouched.
bool Registry::GetByName(std::string_view name, Record* out) const {
  std::shared_lock lock(mu_);
  for (const auto& r : data_) {
    if (SameName(r.Name, name)) {
      if (out != nullptr) *out = r;
      return true;
    }
  }
  return false;
}

// Probing and validation run before the lock is taken, so a slow file read does not hold up other
// callers.
base::Status Registry::Add(Record r) {
  normalizeRecord(r);
  ensureRecordDetectedContextSize(r);
  if (auto st = validateRecord(r); !st) return st;
  std::unique_lock lock(mu_);
  for (const auto& existing : data_) {
    if (SameName(existing.Name, r.Name)) {
      // Carries the conflict code, which sets a name clash apart from the plain validation errors.
      return base::Err(base::Error(fmt::format("local model name already exists: {}", r.Name),
                                   std::string(base::kRequestConflictCode)));
    }
  }
  std::vector<Record> next = data_;
  next.push_back(std::move(r));
  sortRecords(next);
  if (auto st = saveLocked(next); !st) return st;
  data_ = std::move(next);
  return base::Ok();
}

base::Status Registry::Upsert(Record r) {
  normalizeRecord(r);
  ensureRecordDetectedContextSize(r);
  if (auto st = validateRecord(r); !st) return st;
  std::unique_lock lock(mu_);
  std::vector<Record> next = data_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Record& e) { return SameName(e.Name, r.Name); });
  // A replacement keeps its slot without a new sort, since the names differ at most in letter
  // case; only an insertion can disturb the order.
  if (it != next.end()) {
    *it = std::move(r);
  } else {
    next.push_back(std::move(r));
    sortRecords(next);
  }
  if (auto st = saveLocked(next); !st) return st;
  data_ = std::move(next);
  return base::Ok();
}

base::Result<bool> Registry::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  std::vector<Record> next;
  next.reserve(data_.size());
  for (const auto& r : data_) {
    if (!SameName(r.Name, name)) next.push_back(r);
  }
  // Nothing matched, so the file is not rewritten and the result is false rather than an error.
  if (next.size() == data_.size()) return false;
  if (auto st = saveLocked(next); !st) return tl::unexpected(st.error());
  data_ = std::move(next);
  return true;
}

// All or nothing: one bad entry fails the whole load, and data_ is set only at the end. A missing
// file is created as an empty list, whereas a blank one is read as empty and left as it is.
base::Status Registry::load() {
  std::unique_lock lock(mu_);
  const fs::path path(path_);
  if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) return st;
  if (!base::Exists(path)) {
    data_.clear();
    return saveLocked(data_);
  }
  auto text = base::ReadFile(path);
  if (!text) return tl::unexpected(text.error());
  if (base::TrimSpace(*text).empty()) {
    data_.clear();
    return base::Ok();
  }
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return base::WrapErr(parsed.error(), "unmarshal local model registry: {}");
  if (!parsed->is_array()) {
    return base::WrapErr(base::Error("the registry file holds no JSON array"), "unmarshal local model registry: {}");
  }
  std::vector<Record> records;
  bool filled = false;
  for (const auto& item : *parsed) {
    if (!item.is_object()) {
      return base::WrapErr(base::Error("a registry entry is not an object"), "unmarshal local model registry: {}");
    }
    Record r = item.get<Record>();
    normalizeRecord(r);
    // The call stands left of || on purpose: the other way round, the first filled record would
    // short-circuit it and later records would go without a context size.
    filled = ensureRecordDetectedContextSize(r) || filled;
    if (auto st = validateRecord(r); !st) {
      return base::WrapErr(st.error(), "invalid local model record {}: {}", base::Quote(base::TrimmedCopy(r.Name)));
    }
    records.push_back(std::move(r));
  }
  sortRecords(records);
  // Only a filled context size causes a write here. Other defaults set by normalizeRecord stay in
  // memory until the next save.
  if (filled) {
    if (auto st = saveLocked(records); !st) return st;
  }
  data_ = std::move(records);
  return base::Ok();
}

// The caller must hold mu_ exclusively, so that two saves cannot overtake each other. It writes
// the list it is given, not data_, which lets callers save a change before adopting it.
base::Status Registry::saveLocked(const std::vector<Record>& records) const {
  const fs::path path(path_);
  if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) return st;
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& r : records) arr.push_back(r);
  return base::WriteFileAtomic(path, base::EncodeJSONIndent(arr), 0644);
}

}  // namespace brindell::manager::localmodel
