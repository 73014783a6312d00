// The "config.yaml" codec, a visitor over the field lists in config.h.
// Decoding is strict about types and lax about keys: a word where a number
// belongs fails, a key the record lacks is ignored, and a null value leaves
// the field at zero.
#include "base/text/fields.h"
#include "base/text/text.h"
#include "config/internal.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>

namespace brindell::config::internal {

namespace {

// Thrown inside the decoder and turned into an Error at its boundary.
struct DecodeError {
  std::string message;
};

// The record names that decode errors give.
const char* RecordName(const GeneralConfig&) { return "config.GeneralConfig"; }
const char* RecordName(const DownloadSettings&) { return "config.DownloadSettings"; }
const char* RecordName(const StorageConfig&) { return "config.StorageConfig"; }
const char* RecordName(const APISettings&) { return "config.APISettings"; }
const char* RecordName(const LogConfig&) { return "config.LogConfig"; }
const char* RecordName(const WindowConfig&) { return "config.WindowConfig"; }
const char* RecordName(const WorkExecCommandConfig&) { return "config.WorkExecCommandConfig"; }
const char* RecordName(const WorkToolsConfig&) { return "config.WorkToolsConfig"; }
const char* RecordName(const WorkMemoryConfig&) { return "config.WorkMemoryConfig"; }
const char* RecordName(const WorkSkillsConfig&) { return "config.WorkSkillsConfig"; }
const char* RecordName(const WorkModelSchedulingConfig&) { return "config.WorkModelSchedulingConfig"; }
const char* RecordName(const WorkConfig&) { return "config.WorkConfig"; }
const char* RecordName(const FeedbackConfig&) { return "config.FeedbackConfig"; }
const char* RecordName(const GatewayConfig&) { return "config.GatewayConfig"; }
const char* RecordName(const ServersConfig&) { return "config.ServersConfig"; }
const char* RecordName(const WebSearchConfig&) { return "config.WebSearchConfig"; }
const char* RecordName(const Config&) { return "config.Config"; }

[[noreturn]] void Fail(const YAML::Node& node, std::string_view into) {
  std::string kind = node.IsSequence() ? "!!seq" : node.IsMap() ? "!!map" : "!!str";
  std::string text = kind;
  if (node.IsScalar()) text += " `" + node.Scalar() + "`";
  throw DecodeError{fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1, text, into)};
}

// True for a scalar written in quotes (or with an explicit tag), which YAML
// always reads as text.
bool IsQuoted(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

void Get(const YAML::Node& node, std::string& out) {
  if (node.IsNull()) return;
  if (!node.IsScalar()) Fail(node, "string");
  out = node.Scalar();
}

void Get(const YAML::Node& node, std::int64_t& out) {
  if (node.IsNull()) return;
  if (!node.IsScalar() || IsQuoted(node)) Fail(node, "int64");
  std::string_view s = node.Scalar();
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
  }
  if (base != 10) s.remove_prefix(2);
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || magnitude > limit) Fail(node, "int64");
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

void Get(const YAML::Node& node, bool& out) {
  if (node.IsNull()) return;
  if (!node.IsScalar() || IsQuoted(node)) Fail(node, "bool");
  static const char* const kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  const std::string& s = node.Scalar();
  for (const char* t : kTrue) {
    if (s == t) {
      out = true;
      return;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      out = false;
      return;
    }
  }
  Fail(node, "bool");
}

template <class T>
void Get(const YAML::Node& node, T& record);

// Decodes the one field named key_ (the visitor runs over every field and
// acts on the match).
class FieldDecoder {
 public:
  FieldDecoder(const std::string& key, const YAML::Node& value) : key_(key), value_(value) {}

  template <class F>
  void operator()(const char* key, F& field, unsigned = 0) {
    if (key_ == key) Get(value_, field);
  }

 private:
  const std::string& key_;
  const YAML::Node& value_;
};

// A record from a map node: each entry in document order (so the last of two
// equal keys wins and the first bad value is the one reported); null leaves
// the record untouched, anything but a map fails.
template <class T>
void Get(const YAML::Node& node, T& record) {
  if (node.IsNull()) return;
  if (!node.IsMap()) Fail(node, RecordName(record));
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    FieldDecoder d(entry.first.Scalar(), entry.second);
    Fields(d, record);
  }
}

// Writes a record as a block map, fields in declaration order.
class Encoder {
 public:
  Encoder() {
    out_.SetBoolFormat(YAML::TrueFalseBool);
    out_.SetBoolFormat(YAML::LowerCase);
    out_.SetIndent(2);
  }

  template <class F>
  void operator()(const char* key, const F& field, unsigned = 0) {
    out_ << YAML::Key << key << YAML::Value;
    Put(field);
  }

  template <class T>
  void Record(const T& record) {
    out_ << YAML::BeginMap;
    base::VisitFields(*this, record);
    out_ << YAML::EndMap;
  }

  YAML::Emitter& out() { return out_; }

 private:
  // Quoted always, so that texts such as "~", "true" or "" read back as written.
  void Put(const std::string& v) { out_ << YAML::DoubleQuoted << base::ToValidUTF8(v); }
  void Put(std::int64_t v) { out_ << static_cast<long long>(v); }
  void Put(bool v) { out_ << v; }
  template <class T>
  void Put(const T& record) {
    Record(record);
  }

  YAML::Emitter out_;
};

}  // namespace

base::Result<std::string> EncodeConfigYAML(const Config& cfg) {
  try {
    Encoder e;
    e.Record(cfg);
    if (!e.out().good()) return base::Err("yaml: {}", e.out().GetLastError());
    std::string text = e.out().c_str();
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return base::Err("yaml: {}", e.what());
  }
}

base::Result<Config> DecodeConfigYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Config cfg;
    Get(root, cfg);
    return cfg;
  } catch (const DecodeError& e) {
    return base::Err("yaml: unmarshal errors: {}", e.message);
  } catch (const YAML::Exception& e) {
    return base::Err("yaml: {}", e.what());
  } catch (const std::exception& e) {
    return base::Err("yaml: {}", e.what());
  }
}
WorkKeysPresent configuredWorkKeys(std::string_view text) {
  WorkKeysPresent present;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return present;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar() || entry.first.Scalar() != "work" || !entry.second.IsMap()) continue;
      for (const auto& field : entry.second) {
        if (!field.first.IsScalar()) continue;
        if (field.first.Scalar() == "memory") present.memory = true;
        if (field.first.Scalar() == "skills") present.skills = true;
      }
    }
  } catch (const std::exception&) {
    // The strict decode already reported a broken document.
  }
  return present;
}

}  // namespace brindell::config::internal
