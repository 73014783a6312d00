/*
 * Holds one runtime's settings in memory, describes them for display, checks values, and moves
 * them to and from a JSON file. Values and descriptions sit in two containers under one lock,
 * joined only by key, so a value can exist without a description. Registration fills in a default
 * only where no value exists, and Load writes file values over current ones, so the file wins
 * whichever of the two runs first. Storing and checking are separate steps: a caller that wants a
 * value checked calls Validate before Set.
 */
#include "runtime/contract/config.h"

#include "base/file.h"
#include "logger/logger.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace brindell::runtime {

using base::Json;
using base::OrderedJson;

// Value is converted explicitly because Json and OrderedJson are different types; the ordered one
// keeps the keys in the sequence written here.
void to_json(OrderedJson& j, const Option& v) {
  j = OrderedJson::object();
  j["value"] = OrderedJson(v.Value);
  j["label"] = v.Label;
  j["label_en"] = v.LabelEn;
}

void to_json(OrderedJson& j, const ConfigMeta& v) {
  j = OrderedJson::object();
  j["key"] = v.Key;
  j["name"] = v.Name;
  j["name_en"] = v.NameEn;
  j["description"] = v.Description;
  j["description_en"] = v.DescriptionEn;
  j["type"] = v.Type;
  j["default_value"] = OrderedJson(v.DefaultValue);
  j["required"] = v.Required;
  j["options"] = v.Options.empty() ? OrderedJson(nullptr) : OrderedJson(v.Options);
  // Tests whether a bound is present, not whether it is nonzero: a Min of 0 is written as 0, an
  // unset one as null.
  j["min"] = v.Min ? OrderedJson(*v.Min) : OrderedJson(nullptr);
  j["max"] = v.Max ? OrderedJson(*v.Max) : OrderedJson(nullptr);
  j["regex"] = v.Regex;
}

void to_json(OrderedJson& j, const ConfigItem& v) {
  j = OrderedJson::object();
  j["meta"] = v.Meta;
  j["value"] = OrderedJson(v.Value);
}

// Starts from an empty object because a default Json is null, and the lookups and merges below
// rely on an object.
Config::Config(std::string path) : path_(std::move(path)), values_(Json::object()) {}

void Config::RegisterConfig(ConfigMeta meta) {
  std::unique_lock lock(values_mu_);
  // An existing value survives, so registering after Load keeps what the file set and renews only
  // the description.
  if (!values_.contains(meta.Key)) values_[meta.Key] = meta.DefaultValue;
  // Copied first, since the assignment moves meta, its Key included, into the map.
  std::string key = meta.Key;
  metas_[key] = std::move(meta);
}

// Returns a copy, because a reference into values_ could be changed by a writer once the lock is
// gone.
Json Config::Get(const std::string& key) const {
  std::shared_lock lock(values_mu_);
  auto it = values_.find(key);
  return it == values_.end() ? Json(nullptr) : *it;
}

void Config::Set(const std::string& key, Json value) {
  std::unique_lock lock(values_mu_);
  values_[key] = std::move(value);
}

// Anything but an object is ignored without an error. One exclusive lock spans the whole loop, so
// a reader sees either none of the pairs or all of them.
void Config::SetAll(const Json& values) {
  if (!values.is_object()) return;
  std::unique_lock lock(values_mu_);
  for (auto it = values.begin(); it != values.end(); ++it) values_[it.key()] = it.value();
}

std::string Config::GetString(const std::string& key) const {
  std::shared_lock lock(values_mu_);
  auto v = base::GetString(values_, key);
  return v ? *v : std::string();
}

std::int64_t Config::GetInt(const std::string& key) const {
  std::shared_lock lock(values_mu_);
  return base::GetInt(values_, key).value_or(0);
}

double Config::GetFloat64(const std::string& key) const {
  std::shared_lock lock(values_mu_);
  return base::GetNumber(values_, key).value_or(0);
}

bool Config::GetBool(const std::string& key) const {
  std::shared_lock lock(values_mu_);
  return base::GetBool(values_, key).value_or(false);
}

Json Config::GetAll() const {
  std::shared_lock lock(values_mu_);
  return values_;
}

std::map<std::string, ConfigMeta> Config::GetAllMetas() const {
  std::shared_lock lock(values_mu_);
  return metas_;
}

// Walks the descriptions and looks up each value under one lock, so all pairs come from the same
// moment. Values without a description are never reached.
std::map<std::string, ConfigItem> Config::GetAllWithMeta() const {
  std::shared_lock lock(values_mu_);
  std::map<std::string, ConfigItem> out;
  for (const auto& [key, meta] : metas_) {
    auto it = values_.find(key);
    out.emplace(key, ConfigItem{meta, it == values_.end() ? Json(nullptr) : *it});
  }
  return out;
}

std::optional<ConfigMeta> Config::GetMeta(const std::string& key) const {
  std::shared_lock lock(values_mu_);
  auto it = metas_.find(key);
  if (it == metas_.end()) return std::nullopt;
  return it->second;
}

// Keeps the shared lock to the end because meta is a reference into metas_, whose entry a
// registration could replace.
base::Status Config::Validate(const std::string& key, const Json& value) const {
  std::shared_lock lock(values_mu_);
  auto it = metas_.find(key);
  if (it == metas_.end()) return base::Err("config key {} not registered", key);
  const ConfigMeta& meta = it->second;
  // Comes before the type checks so that null for a required key gets this message. For a key that
  // isn't required, null goes on to the type check, where a boolean key, for example, refuses it.
  if (meta.Required && value.is_null()) return base::Err("config key {} is required", key);
  if (meta.Type == kConfigTypeBool) {
    if (!value.is_boolean()) return base::Err("config key {} must be a boolean", key);
  } else if (meta.Type == kConfigTypeText) {
    if (!value.is_string()) return base::Err("config key {} must be a string", key);
  } else if (meta.Type == kConfigTypeNumber) {
    if (!value.is_number()) return base::Err("config key {} must be a number", key);
  } else if (meta.Type == kConfigTypeSelect) {
    // Options are matched exactly: for gpu_split_mode "row" passes and "Row" doesn't, and an empty
    // string passes only where it is listed as an option.
    bool found = false;
    for (const auto& opt : meta.Options) {
      // Numbers compare by value whatever their JSON form: a value read back
      // from the file is the same setting as the registered one.
      bool same_kind = opt.Value.is_number() ? value.is_number() : opt.Value.type() == value.type();
      if (same_kind && opt.Value == value) {
        found = true;
        break;
      }
    }
    if (!found) return base::Err("config key {} has invalid value", key);
  }
  return base::Ok();
}

// Encodes the values to text under the lock and writes the file after releasing it, so slow disk
// work holds up no reader or writer.
base::Status Config::Save() const {
  if (path_.empty()) return base::Err("config path not set");
  std::filesystem::path path(path_);
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "config.json" has no parent path, so the current folder stands in.
  if (dir.empty()) dir = ".";
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    return base::Err("failed to create config directory: {}", st.error().message());
  }
  std::string data;
  {
    std::shared_lock lock(values_mu_);
    data = base::EncodeJSONIndent(values_);
  }
  if (auto st = base::WriteFileAtomic(path, data, 0644); !st) {
    return base::Err("failed to write config file: {}", st.error().message());
  }
  return base::Ok();
}

// Reads and parses without the lock and takes it only for the merge, so each earlier return leaves
// the values as they were.
base::Status Config::Load(Damaged damaged) {
  if (path_.empty()) return base::Err("config path not set");
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return base::Ok();
  auto content = base::ReadFile(path_);
  if (!content) return base::Err("failed to read config file: {}", content.error().message());
  std::string_view text = *content;
  // Skips a UTF-8 byte order mark, which would otherwise stand before the opening brace. text is a
  // view into content, so only the view is shortened.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  auto parsed = base::ParseJSON(text);
  // Collects both kinds of damage, text that does not parse and JSON of another type such as [1,
  // 2], so that the lines below treat them alike.
  std::string problem;
  if (!parsed) {
    problem = parsed.error().message();
  } else if (parsed->is_null()) {
    return base::Ok();
  } else if (!parsed->is_object()) {
    problem = fmt::format("cannot read a JSON {} as the settings object", parsed->type_name());
  }
  if (!problem.empty() && damaged == Damaged::kFail) return base::Err("failed to unmarshal config: {}", problem);
  if (!problem.empty()) {
    // A damaged file must not cost the user the whole runtime: keep it for
    // inspection and carry on with the registered defaults.
    std::string backup = path_ + ".bak";
    // This form of rename reports failure in ec and doesn't throw. If it fails, the damaged file
    // stays at path_, and the load still succeeds with the current values.
    std::filesystem::rename(path_, backup, ec);
    if (ec) {
      logger::ProcessLogger()->Warn("failed to unmarshal config: " + problem,
                                    {{"path", path_}, {"error", "keeping damaged file failed: " + ec.message()}});
    } else {
      logger::ProcessLogger()->Warn("failed to unmarshal config: " + problem,
                                    {{"path", path_}, {"backup", backup}});
    }
    return base::Ok();
  }

  std::unique_lock lock(values_mu_);
  // Keys the file lacks keep their values. Unregistered keys are stored too, so the next Save
  // writes them back.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) values_[it.key()] = it.value();
  return base::Ok();
}

namespace {

ConfigMeta Meta(std::string key, ConfigType type, Json def, std::string name, std::string name_en,
                std::string desc, std::string desc_en) {
  ConfigMeta m;
  m.Key = std::move(key);
  m.Type = std::move(type);
  m.DefaultValue = std::move(def);
  m.Name = std::move(name);
  m.NameEn = std::move(name_en);
  m.Description = std::move(desc);
  m.DescriptionEn = std::move(desc_en);
  return m;
}

// Takes the description by value and hands it back, so the calls can be nested inside
// RegisterConfig.
ConfigMeta Bounded(ConfigMeta m, double min, double max) {
  m.Min = min;
  m.Max = max;
  return m;
}

ConfigMeta WithOptions(ConfigMeta m, std::vector<Option> options) {
  m.Options = std::move(options);
  return m;
}

void RegisterLlamaCppDefaults(Config& c) {
  const std::string number(kConfigTypeNumber), text(kConfigTypeText), select(kConfigTypeSelect),
      boolean(kConfigTypeBool);
  // The last two numbers become Min and Max, here 0 and 100, and are written to JSON as "min" and
  // "max".
  c.RegisterConfig(Bounded(Meta("gpu_layers", number, 0, "GPU 层数", "GPU Layers",
                                "指定在 GPU 上处理的层数，0 表示全部在 CPU 上处理",
                                "Specify the number of layers to process on GPU, 0 means all on CPU"),
                           0, 100));
  c.RegisterConfig(Bounded(Meta("context_size", number, 2048, "上下文大小", "Context Size", "指定上下文窗口大小",
                                "Specify the context window size"),
                           512, 8192));
  c.RegisterConfig(Bounded(
      Meta("batch_size", number, 512, "批处理大小", "Batch Size", "指定批处理大小", "Specify the batch size"), 1,
      1024));
  c.RegisterConfig(Bounded(Meta("threads", number, 4, "线程数", "Threads", "指定使用的线程数",
                                "Specify the number of threads to use"),
                           1, 32));
  c.RegisterConfig(Meta("use_gpu", boolean, true, "使用 GPU", "Use GPU", "是否使用 GPU 加速",
                        "Whether to use GPU acceleration"));
  c.RegisterConfig(WithOptions(Meta("gpu_device_mode", select, "auto", "GPU 设备模式", "GPU Device Mode",
                                    "llama.cpp 默认 GPU 设备选择模式", "Default llama.cpp GPU device selection mode"),
                               {{"auto", "自动", "Auto"}, {"cpu", "CPU", "CPU"}, {"selected", "指定 GPU", "Selected GPU"}}));
  c.RegisterConfig(Meta("gpu_devices", text, "", "GPU 设备", "GPU Devices", "llama.cpp --device 参数，多个设备用逗号分隔",
                        "llama.cpp --device value, comma-separated for multiple devices"));
  // The empty default is itself listed as an option, so Validate accepts a return to it.
  c.RegisterConfig(WithOptions(Meta("gpu_split_mode", select, "", "GPU 分布模式", "GPU Split Mode",
                                    "llama.cpp --split-mode 参数，留空使用默认值",
                                    "llama.cpp --split-mode value, empty keeps llama.cpp default"),
                               {{"", "默认", "Default"},
                                {"none", "none", "none"},
                                {"layer", "layer", "layer"},
                                {"row", "row", "row"}}));
  c.RegisterConfig(Meta("gpu_tensor_split", text, "", "GPU Tensor Split", "GPU Tensor Split",
                        "llama.cpp --tensor-split 参数，如 1,2", "llama.cpp --tensor-split value, for example 1,2"));
  c.RegisterConfig(Meta("preferred_variant", text, "", "首选发行版", "Preferred Variant",
                        "运行时内部使用：手动选择的 llama.cpp 发行版通道",
                        "Internal: selected llama.cpp runtime variant channel"));
  c.RegisterConfig(Meta("preferred_version", text, "", "首选版本", "Preferred Version",
                        "运行时内部使用：手动选择的 llama.cpp 版本", "Internal: selected llama.cpp runtime version"));
}

void RegisterWhisperCppDefaults(Config& c) {
  c.RegisterConfig(WithOptions(
      Meta("language", std::string(kConfigTypeSelect), "zh", "语言", "Language",
           "选择识别语言（如 zh=中文, en=英文, ja=日文，留空自动检测）",
           "Select recognition language (zh=Chinese, en=English, ja=Japanese, empty=auto)"),
      {{"zh", "中文", "Chinese"}, {"en", "英文", "English"}, {"ja", "日文", "Japanese"}, {"auto", "自动检测", "Auto Detect"}}));
  c.RegisterConfig(Bounded(Meta("device", std::string(kConfigTypeNumber), 0, "GPU 设备 ID", "GPU Device ID",
                                "选择使用的 GPU 设备编号（0=第一张卡，1=第二张卡），仅对 GPU 模式有效",
                                "Select GPU device ID (0=first card, 1=second card), GPU mode only"),
                           0, 31));
  c.RegisterConfig(Meta("no_gpu", std::string(kConfigTypeBool), false, "强制 CPU 模式", "Force CPU Mode",
                        "启用后将完全使用 CPU 推理，不使用 GPU 加速",
                        "Force CPU-only inference, disable GPU acceleration"));
}

}  // namespace

// Kinds are compared exactly: "llama.cpp" has a dot, "whisper-cpp" a hyphen. Calling this again
// for the same config keeps the values already set and renews the descriptions.
void RegisterDefaultConfigs(std::string_view kind, Config& config) {
  if (kind == "llama.cpp") {
    RegisterLlamaCppDefaults(config);
  } else if (kind == "whisper-cpp") {
    RegisterWhisperCppDefaults(config);
  }
}

}  // namespace brindell::runtime
