#include "manifest/codec.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"

namespace brindell::manifest {

namespace {

using base::Json;
using base::OrderedJson;

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Reads records field by field. Like the decoder the files were written for,
// an explicit null leaves a field at its zero value and a value of the wrong
// type fails the whole document; the first failure is kept, naming its path.
class Reader {
 public:
  bool ok() const { return !error_.has_value(); }
  base::Error error() const { return *error_; }

  // Decodes obj (a record) with fn; null gives the zero value.
  template <typename T, typename Fn>
  void Record(const Json& v, T* out, Fn fn) {
    if (!ok() || v.is_null()) return;
    if (!v.is_object()) return Fail("object", v);
    fn(v, *out);
  }

  void Str(const Json& obj, const char* key, std::string* out) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_string()) return Fail("string", v);
      *out = v.get<std::string>();
    });
  }
  void OptStr(const Json& obj, const char* key, std::optional<std::string>* out) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_string()) return Fail("string", v);
      *out = v.get<std::string>();
    });
  }
  void Bool(const Json& obj, const char* key, bool* out) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_boolean()) return Fail("boolean", v);
      *out = v.get<bool>();
    });
  }
  void Int(const Json& obj, const char* key, std::int64_t* out) {
    Field(obj, key, [&](const Json& v) {
      if (auto i = AsInt(v)) {
        *out = *i;
      } else {
        Fail("integer", v);
      }
    });
  }
  void OptInt(const Json& obj, const char* key, std::optional<std::int64_t>* out) {
    Field(obj, key, [&](const Json& v) {
      if (auto i = AsInt(v)) {
        *out = *i;
      } else {
        Fail("integer", v);
      }
    });
  }
  void Float(const Json& obj, const char* key, double* out) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_number()) return Fail("number", v);
      *out = v.get<double>();
    });
  }
  void OptFloat(const Json& obj, const char* key, std::optional<double>* out) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_number()) return Fail("number", v);
      *out = v.get<double>();
    });
  }
  // Any JSON value; null stays null.
  void Raw(const Json& obj, const char* key, Json* out) {
    Field(obj, key, [&](const Json& v) { *out = v; });
  }
  // An object of arbitrary values (parameters).
  void Object(const Json& obj, const char* key, Json* out) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_object()) return Fail("object", v);
      *out = v;
    });
  }
  template <typename M>
  void StrMap(const Json& obj, const char* key, M* out) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_object()) return Fail("object", v);
      M m;
      for (auto it = v.begin(); it != v.end() && ok(); ++it) {
        Scope s(this, it.key());
        if (it.value().is_null()) {
          m[it.key()];
          continue;
        }
        if (!it.value().is_string()) return Fail("string", it.value());
        m[it.key()] = it.value().get<std::string>();
      }
      *out = std::move(m);
      MarkPresent(out);
    });
  }
  template <typename L>
  void StrList(const Json& obj, const char* key, L* out) {
    List(obj, key, out, [&](const Json& v, std::string& s) {
      if (v.is_null()) return;
      if (!v.is_string()) return Fail("string", v);
      s = v.get<std::string>();
    });
  }
  // A list of T, each element read by fn(element, T&).
  template <typename L, typename Fn>
  void List(const Json& obj, const char* key, L* out, Fn fn) {
    Field(obj, key, [&](const Json& v) {
      if (!v.is_array()) return Fail("array", v);
      L list;
      list.reserve(v.size());
      for (std::size_t i = 0; i < v.size() && ok(); ++i) {
        Scope s(this, std::to_string(i));
        list.emplace_back();
        fn(v[i], list.back());
      }
      *out = std::move(list);
      MarkPresent(out);
    });
  }
  // A record-valued list element or map value.
  template <typename T, typename Fn>
  void Element(const Json& v, T& out, Fn fn) {
    if (v.is_null()) return;
    if (!v.is_object()) return Fail("object", v);
    fn(v, out);
  }

  // Runs fn with the key's value when the key is present and not null.
  template <typename Fn>
  void Field(const Json& obj, const char* key, Fn fn) {
    if (!ok()) return;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    Scope s(this, key);
    fn(*it);
  }

  void Fail(const char* want, const Json& got) {
    if (!ok()) return;
    if (path_.empty()) {
      error_ = base::Error(fmt::format("want object, got {}", TypeName(got)));
      return;
    }
    error_ =
        base::Error(fmt::format("field {}: want {}, got {}", base::Quote(base::Join(path_, ".")), want, TypeName(got)));
  }

  struct Scope {
    Scope(Reader* r, std::string name) : r_(r) { r_->path_.push_back(std::move(name)); }
    ~Scope() { r_->path_.pop_back(); }
    Reader* r_;
  };

 private:
  template <typename C>
  static void MarkPresent(Nullable<C>* n) {
    n->MarkPresent();
  }
  template <typename C>
  static void MarkPresent(C*) {}

  // Integers as written; a float only when it is whole and fits.
  static std::optional<std::int64_t> AsInt(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
      double f = v.get<double>();
      if (std::trunc(f) == f && std::fabs(f) < 9.2e18) return static_cast<std::int64_t>(f);
    }
    return std::nullopt;
  }

  std::vector<std::string> path_;
  std::optional<base::Error> error_;
};

// ---- decoding -------------------------------------------------------------

void ReadRequirements(Reader& r, const Json& j, Requirements& q) {
  r.Int(j, "min_ram", &q.min_ram);
  r.Int(j, "min_vram", &q.min_vram);
  r.Int(j, "min_disk", &q.min_disk);
  r.Int(j, "recommended_ram", &q.recommended_ram);
  r.Int(j, "recommended_vram", &q.recommended_vram);
  r.Str(j, "os_version_min", &q.os_version_min);
  r.Str(j, "os_version_max", &q.os_version_max);
}

void ReadRequirementsField(Reader& r, const Json& j, Requirements& q) {
  r.Field(j, "requirements",
          [&](const Json& v) { r.Record(v, &q, [&](const Json& o, Requirements& x) { ReadRequirements(r, o, x); }); });
}

void ReadDownloadSource(Reader& r, const Json& j, DownloadSource& d) {
  r.Str(j, "url", &d.url);
  r.OptInt(j, "file_size", &d.file_size);
  r.Str(j, "sha_256", &d.sha_256);
  r.Str(j, "file_name", &d.file_name);
  r.Str(j, "type", &d.type);
}

void ReadModelXPU(Reader& r, const Json& j, ModelXPU& x) {
  r.Str(j, "vendor", &x.vendor);
  r.Str(j, "type", &x.type);
  r.Str(j, "model_id", &x.model_id);
  r.StrList(j, "inference_engines", &x.inference_engines);
  r.StrList(j, "llama_cpp_variants", &x.llama_cpp_variants);
  r.Field(j, "downloads", [&](const Json& v) {
    if (!v.is_object()) return r.Fail("object", v);
    std::map<std::string, std::vector<DownloadSource>> m;
    for (auto it = v.begin(); it != v.end() && r.ok(); ++it) {
      Reader::Scope s(&r, it.key());
      auto& list = m[it.key()];
      if (it.value().is_null()) continue;
      if (!it.value().is_array()) return r.Fail("array", it.value());
      for (std::size_t i = 0; i < it.value().size() && r.ok(); ++i) {
        Reader::Scope si(&r, std::to_string(i));
        list.emplace_back();
        r.Element(it.value()[i], list.back(), [&](const Json& o, DownloadSource& d) { ReadDownloadSource(r, o, d); });
      }
    }
    x.downloads = std::move(m);
  });
  ReadRequirementsField(r, j, x.requirements);
  r.Str(j, "runtime_version", &x.runtime_version);
  r.Object(j, "parameters", &x.parameters);
}

void ReadModelArchitecture(Reader& r, const Json& j, ModelArchitecture& a) {
  r.Str(j, "arch", &a.arch);
  r.Str(j, "os", &a.os);
  r.List(j, "xpus", &a.xpus, [&](const Json& v, ModelXPU& x) {
    r.Element(v, x, [&](const Json& o, ModelXPU& y) { ReadModelXPU(r, o, y); });
  });
  r.StrList(j, "inference_engines", &a.inference_engines);
  r.Str(j, "format", &a.format);
  r.Str(j, "quantization", &a.quantization);
}

void ReadPlayground(Reader& r, const Json& j, PlaygroundManifest& p) {
  r.Str(j, "modality", &p.modality);
  r.Bool(j, "streaming", &p.streaming);
  r.Bool(j, "realtime", &p.realtime);
  r.Field(j, "features", [&](const Json& v) {
    r.Record(v, &p.features, [&](const Json& o, PlaygroundFeatures& f) {
      r.Bool(o, "speakerSelection", &f.speakerSelection);
      r.Bool(o, "voiceClone", &f.voiceClone);
      r.Bool(o, "instructionVoice", &f.instructionVoice);
      r.Bool(o, "emotionControl", &f.emotionControl);
      r.Bool(o, "referenceAudio", &f.referenceAudio);
      r.Bool(o, "waveform", &f.waveform);
      r.Bool(o, "subtitles", &f.subtitles);
    });
  });
  r.List(j, "parameters", &p.parameters, [&](const Json& v, PlaygroundParameterSchema& s) {
    r.Element(v, s, [&](const Json& o, PlaygroundParameterSchema& x) {
      r.Str(o, "id", &x.id);
      r.StrMap(o, "label", &x.label);
      r.Str(o, "group", &x.group);
      r.Str(o, "type", &x.type);
      r.Raw(o, "default", &x.default_value);
      r.List(o, "options", &x.options, [&](const Json& ov, PlaygroundOptionSchema& opt) {
        r.Element(ov, opt, [&](const Json& oo, PlaygroundOptionSchema& y) {
          r.StrMap(oo, "label", &y.label);
          r.Raw(oo, "value", &y.value);
        });
      });
      r.OptFloat(o, "min", &x.min);
      r.OptFloat(o, "max", &x.max);
      r.OptFloat(o, "step", &x.step);
      r.Bool(o, "required", &x.required);
    });
  });
}

void ReadModelManifest(Reader& r, const Json& j, ModelManifest& m) {
  r.Str(j, "name", &m.name);
  r.StrList(j, "aliases", &m.aliases);
  r.Str(j, "version", &m.version);
  r.Str(j, "type", &m.type);
  r.Str(j, "selection_scope", &m.selection_scope);
  r.Str(j, "source_type", &m.source_type);
  r.StrList(j, "capabilities", &m.capabilities);
  r.Field(j, "playground", [&](const Json& v) {
    if (!v.is_object()) return r.Fail("object", v);
    PlaygroundManifest p;
    ReadPlayground(r, v, p);
    m.playground = std::move(p);
  });
  r.StrMap(j, "display_name", &m.display_name);
  r.StrMap(j, "description", &m.description);
  r.Str(j, "icon", &m.icon);
  r.List(j, "architectures", &m.architectures, [&](const Json& v, ModelArchitecture& a) {
    r.Element(v, a, [&](const Json& o, ModelArchitecture& x) { ReadModelArchitecture(r, o, x); });
  });
  r.StrList(j, "tags", &m.tags);
  r.StrList(j, "scenarios", &m.scenarios);
  r.Float(j, "parameter_count", &m.parameter_count);
  r.Bool(j, "is_moe", &m.is_moe);
  r.Int(j, "num_experts", &m.num_experts);
  r.Int(j, "active_experts", &m.active_experts);
  r.Float(j, "active_parameters", &m.active_parameters);
  r.Str(j, "recommended_kv_quant", &m.recommended_kv_quant);
  r.StrMap(j, "recommended_kv_quant_by_vendor", &m.recommended_kv_quant_by_vendor);
  r.Str(j, "agent_tool_tier", &m.agent_tool_tier);
  r.Object(j, "parameters", &m.parameters);
  r.List(j, "files", &m.files, [&](const Json& v, ModelFile& f) {
    r.Element(v, f, [&](const Json& o, ModelFile& x) {
      r.Str(o, "path", &x.path);
      r.OptInt(o, "size", &x.size);
      r.Str(o, "sha_256", &x.sha_256);
      r.Bool(o, "required", &x.required);
      r.Str(o, "type", &x.type);
    });
  });
  r.Str(j, "author", &m.author);
  r.Str(j, "license", &m.license);
  r.Str(j, "created_at", &m.created_at);
  r.Str(j, "updated_at", &m.updated_at);
  r.Str(j, "checksum", &m.checksum);
}

void ReadDownloadSources(Reader& r, const Json& j, DownloadSources& d) {
  r.Field(j, "downloads", [&](const Json& v) {
    r.Record(v, &d, [&](const Json& o, DownloadSources& x) { r.Str(o, "model_scope", &x.model_scope); });
  });
}

void ReadXPUVersion(Reader& r, const Json& j, XPUVersion& v) {
  r.Str(j, "version", &v.version);
  ReadDownloadSources(r, j, v.downloads);
  r.Int(j, "file_size", &v.file_size);
  r.Str(j, "sha_256", &v.sha_256);
  r.Str(j, "variant_id", &v.variant_id);
  r.StrMap(j, "display_name", &v.display_name);
  r.StrList(j, "feature_tags", &v.feature_tags);
  r.StrList(j, "cache_quant_types", &v.cache_quant_types);
  r.Bool(j, "manual_install", &v.manual_install);
  r.Str(j, "created_at", &v.created_at);
  r.Str(j, "updated_at", &v.updated_at);
}

void ReadRuntimeManifest(Reader& r, const Json& j, RuntimeManifest& m) {
  r.Str(j, "name", &m.name);
  r.StrMap(j, "description", &m.description);
  r.List(j, "architectures", &m.architectures, [&](const Json& v, Architecture& a) {
    r.Element(v, a, [&](const Json& o, Architecture& x) {
      r.Str(o, "arch", &x.arch);
      r.Str(o, "os", &x.os);
      r.List(o, "xpus", &x.xpus, [&](const Json& xv, XPU& xpu) {
        r.Element(xv, xpu, [&](const Json& xo, XPU& y) {
          r.Str(xo, "vendor", &y.vendor);
          r.Str(xo, "type", &y.type);
          r.OptStr(xo, "cuda_backend", &y.cuda_backend);
          r.OptStr(xo, "rocm_backend", &y.rocm_backend);
          r.OptStr(xo, "opencl_backend", &y.opencl_backend);
          r.OptStr(xo, "metal_backend", &y.metal_backend);
          r.List(xo, "versions", &y.versions, [&](const Json& vv, XPUVersion& ver) {
            r.Element(vv, ver, [&](const Json& vo, XPUVersion& z) { ReadXPUVersion(r, vo, z); });
          });
          ReadRequirementsField(r, xo, y.requirements);
        });
      });
    });
  });
  r.List(j, "dependencies", &m.dependencies, [&](const Json& v, Dependency& d) {
    r.Element(v, d, [&](const Json& o, Dependency& x) {
      r.Str(o, "name", &x.name);
      r.Str(o, "version", &x.version);
    });
  });
  r.Field(j, "commands", [&](const Json& v) {
    r.Record(v, &m.commands, [&](const Json& o, RuntimeCommands& c) {
      r.Str(o, "install", &c.install);
      r.Str(o, "uninstall", &c.uninstall);
      r.Str(o, "start", &c.start);
      r.Str(o, "stop", &c.stop);
    });
  });
  r.Str(j, "created_at", &m.created_at);
  r.Str(j, "updated_at", &m.updated_at);
}

void ReadAppManifest(Reader& r, const Json& j, AppManifest& m) {
  r.Str(j, "name", &m.name);
  r.StrMap(j, "display_name", &m.display_name);
  r.StrMap(j, "description", &m.description);
  r.Str(j, "icon", &m.icon);
  r.Str(j, "homepage", &m.homepage);
  r.Str(j, "author", &m.author);
  r.Str(j, "license", &m.license);
  r.StrList(j, "channels", &m.channels);
  r.List(j, "ui_modes", &m.ui_modes, [&](const Json& v, UIModeDef& u) {
    r.Element(v, u, [&](const Json& o, UIModeDef& x) {
      r.Str(o, "type", &x.type);
      r.StrMap(o, "label", &x.label);
      r.Str(o, "command", &x.command);
      r.Int(o, "port", &x.port);
      r.Str(o, "path", &x.path);
      r.Bool(o, "primary", &x.primary);
    });
  });
  r.List(j, "architectures", &m.architectures, [&](const Json& v, AppArchitecture& a) {
    r.Element(v, a, [&](const Json& o, AppArchitecture& x) {
      r.Str(o, "arch", &x.arch);
      r.Str(o, "os", &x.os);
      r.List(o, "versions", &x.versions, [&](const Json& vv, AppVersion& ver) {
        r.Element(vv, ver, [&](const Json& vo, AppVersion& y) {
          r.Str(vo, "version", &y.version);
          ReadDownloadSources(r, vo, y.downloads);
          r.Int(vo, "file_size", &y.file_size);
          r.Str(vo, "sha_256", &y.sha_256);
          r.Str(vo, "executable", &y.executable);
          r.Str(vo, "post_install", &y.post_install);
          r.Str(vo, "created_at", &y.created_at);
        });
      });
    });
  });
  r.List(j, "model_dependencies", &m.model_dependencies, [&](const Json& v, ModelDependency& d) {
    r.Element(v, d, [&](const Json& o, ModelDependency& x) {
      r.Str(o, "type", &x.type);
      r.Bool(o, "required", &x.required);
    });
  });
  r.List(j, "config_overrides", &m.config_overrides, [&](const Json& v, ConfigOverrideSpec& c) {
    r.Element(v, c, [&](const Json& o, ConfigOverrideSpec& x) {
      r.Str(o, "method", &x.method);
      r.Str(o, "target", &x.target);
      r.Str(o, "format", &x.format);
      r.StrMap(o, "mappings", &x.mappings);
    });
  });
  r.Str(j, "data_dir", &m.data_dir);
  r.StrList(j, "tags", &m.tags);
  r.Str(j, "created_at", &m.created_at);
  r.Str(j, "updated_at", &m.updated_at);
}

template <typename T, typename Fn>
base::Result<T> FromJSON(const Json& j, Fn read) {
  Reader r;
  T out;
  r.Record(j, &out, [&](const Json& o, T& m) { read(r, o, m); });
  if (!r.ok()) return tl::unexpected(r.error());
  return out;
}

template <typename T, typename Fn>
base::Result<T> Decode(std::string_view text, Fn from_json) {
  // Strings with broken UTF-8 decode with U+FFFD in place instead of failing.
  std::string repaired;
  if (!base::IsValidUTF8(text)) {
    repaired = base::ToValidUTF8(text);
    text = repaired;
  }
  auto j = base::ParseJSON(text);
  if (!j) return tl::unexpected(j.error());
  return from_json(*j);
}

// ---- encoding -------------------------------------------------------------

OrderedJson TextJSON(const std::map<std::string, std::string>& m) {
  OrderedJson o = OrderedJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <typename C>
OrderedJson NullableText(const Nullable<C>& m) {
  if (m.IsNull()) return nullptr;
  return TextJSON(m);
}

OrderedJson StrList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <typename T, typename Fn>
OrderedJson ListJSON(const std::vector<T>& v, Fn fn) {
  OrderedJson a = OrderedJson::array();
  for (const auto& e : v) a.push_back(fn(e));
  return a;
}

template <typename T, typename Fn>
OrderedJson NullableList(const Nullable<std::vector<T>>& v, Fn fn) {
  if (v.IsNull()) return nullptr;
  return ListJSON(v, fn);
}

// Any value (parameters, defaults) in its sorted-key form.
OrderedJson AnyJSON(const Json& v) { return OrderedJson(v); }

bool IsEmptyAny(const Json& v) { return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()); }

void PutStr(OrderedJson& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
void PutList(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = StrList(v);
}
void PutInt(OrderedJson& o, const char* key, std::int64_t i) {
  if (i != 0) o[key] = i;
}
void PutBool(OrderedJson& o, const char* key, bool b) {
  if (b) o[key] = true;
}
void PutText(OrderedJson& o, const char* key, const std::map<std::string, std::string>& m) {
  if (!m.empty()) o[key] = TextJSON(m);
}

OrderedJson RequirementsJSON(const Requirements& q) {
  OrderedJson o = OrderedJson::object();
  PutInt(o, "min_ram", q.min_ram);
  PutInt(o, "min_vram", q.min_vram);
  PutInt(o, "min_disk", q.min_disk);
  o["recommended_ram"] = q.recommended_ram;
  o["recommended_vram"] = q.recommended_vram;
  PutStr(o, "os_version_min", q.os_version_min);
  PutStr(o, "os_version_max", q.os_version_max);
  return o;
}

OrderedJson DownloadSourceJSON(const DownloadSource& d) {
  OrderedJson o = OrderedJson::object();
  o["url"] = d.url;
  if (d.file_size) o["file_size"] = *d.file_size;
  o["sha_256"] = d.sha_256;
  o["file_name"] = d.file_name;
  PutStr(o, "type", d.type);
  return o;
}

OrderedJson ModelXPUJSON(const ModelXPU& x) {
  OrderedJson o = OrderedJson::object();
  o["vendor"] = x.vendor;
  o["type"] = x.type;
  PutStr(o, "model_id", x.model_id);
  PutList(o, "inference_engines", x.inference_engines);
  PutList(o, "llama_cpp_variants", x.llama_cpp_variants);
  if (x.downloads.IsNull()) {
    o["downloads"] = nullptr;
  } else {
    OrderedJson d = OrderedJson::object();
    for (const auto& [k, list] : x.downloads) d[k] = ListJSON(list, DownloadSourceJSON);
    o["downloads"] = std::move(d);
  }
  o["requirements"] = RequirementsJSON(x.requirements);
  PutStr(o, "runtime_version", x.runtime_version);
  if (!IsEmptyAny(x.parameters)) o["parameters"] = AnyJSON(x.parameters);
  return o;
}

OrderedJson ModelArchitectureJSON(const ModelArchitecture& a) {
  OrderedJson o = OrderedJson::object();
  o["arch"] = a.arch;
  o["os"] = a.os;
  o["xpus"] = NullableList(a.xpus, ModelXPUJSON);
  PutList(o, "inference_engines", a.inference_engines);
  PutStr(o, "format", a.format);
  PutStr(o, "quantization", a.quantization);
  return o;
}

OrderedJson PlaygroundJSON(const PlaygroundManifest& p) {
  OrderedJson o = OrderedJson::object();
  o["modality"] = p.modality;
  o["streaming"] = p.streaming;
  o["realtime"] = p.realtime;
  OrderedJson f = OrderedJson::object();
  PutBool(f, "speakerSelection", p.features.speakerSelection);
  PutBool(f, "voiceClone", p.features.voiceClone);
  PutBool(f, "instructionVoice", p.features.instructionVoice);
  PutBool(f, "emotionControl", p.features.emotionControl);
  PutBool(f, "referenceAudio", p.features.referenceAudio);
  PutBool(f, "waveform", p.features.waveform);
  PutBool(f, "subtitles", p.features.subtitles);
  o["features"] = std::move(f);
  if (!p.parameters.empty()) {
    o["parameters"] = ListJSON(p.parameters, [](const PlaygroundParameterSchema& s) {
      OrderedJson so = OrderedJson::object();
      so["id"] = s.id;
      PutText(so, "label", s.label);
      PutStr(so, "group", s.group);
      so["type"] = s.type;
      if (!s.default_value.is_null()) so["default"] = AnyJSON(s.default_value);
      if (!s.options.empty()) {
        so["options"] = ListJSON(s.options, [](const PlaygroundOptionSchema& opt) {
          OrderedJson oo = OrderedJson::object();
          PutText(oo, "label", opt.label);
          oo["value"] = AnyJSON(opt.value);
          return oo;
        });
      }
      if (s.min) so["min"] = *s.min;
      if (s.max) so["max"] = *s.max;
      if (s.step) so["step"] = *s.step;
      PutBool(so, "required", s.required);
      return so;
    });
  }
  return o;
}

OrderedJson DownloadSourcesJSON(const DownloadSources& d) {
  OrderedJson o = OrderedJson::object();
  PutStr(o, "model_scope", d.model_scope);
  return o;
}

OrderedJson XPUVersionJSON(const XPUVersion& v) {
  OrderedJson o = OrderedJson::object();
  o["version"] = v.version;
  o["downloads"] = DownloadSourcesJSON(v.downloads);
  o["file_size"] = v.file_size;
  o["sha_256"] = v.sha_256;
  PutStr(o, "variant_id", v.variant_id);
  PutText(o, "display_name", v.display_name);
  PutList(o, "feature_tags", v.feature_tags);
  PutList(o, "cache_quant_types", v.cache_quant_types);
  PutBool(o, "manual_install", v.manual_install);
  PutStr(o, "created_at", v.created_at);
  PutStr(o, "updated_at", v.updated_at);
  return o;
}

OrderedJson XPUJSON(const XPU& x) {
  OrderedJson o = OrderedJson::object();
  o["vendor"] = x.vendor;
  o["type"] = x.type;
  if (x.cuda_backend) o["cuda_backend"] = *x.cuda_backend;
  if (x.rocm_backend) o["rocm_backend"] = *x.rocm_backend;
  if (x.opencl_backend) o["opencl_backend"] = *x.opencl_backend;
  if (x.metal_backend) o["metal_backend"] = *x.metal_backend;
  o["versions"] = NullableList(x.versions, XPUVersionJSON);
  o["requirements"] = RequirementsJSON(x.requirements);
  return o;
}

}  // namespace

OrderedJson ToJSON(const ModelManifest& m) {
  OrderedJson o = OrderedJson::object();
  o["name"] = m.name;
  PutList(o, "aliases", m.aliases);
  o["version"] = m.version;
  o["type"] = m.type;
  PutStr(o, "selection_scope", m.selection_scope);
  PutStr(o, "source_type", m.source_type);
  PutList(o, "capabilities", m.capabilities);
  if (m.playground) o["playground"] = PlaygroundJSON(*m.playground);
  o["display_name"] = NullableText(m.display_name);
  o["description"] = NullableText(m.description);
  PutStr(o, "icon", m.icon);
  o["architectures"] = NullableList(m.architectures, ModelArchitectureJSON);
  PutList(o, "tags", m.tags);
  PutList(o, "scenarios", m.scenarios);
  o["parameter_count"] = m.parameter_count;
  o["is_moe"] = m.is_moe;
  o["num_experts"] = m.num_experts;
  o["active_experts"] = m.active_experts;
  o["active_parameters"] = m.active_parameters;
  PutStr(o, "recommended_kv_quant", m.recommended_kv_quant);
  PutText(o, "recommended_kv_quant_by_vendor", m.recommended_kv_quant_by_vendor);
  PutStr(o, "agent_tool_tier", m.agent_tool_tier);
  if (!IsEmptyAny(m.parameters)) o["parameters"] = AnyJSON(m.parameters);
  if (!m.files.empty()) {
    o["files"] = ListJSON(m.files, [](const ModelFile& f) {
      OrderedJson fo = OrderedJson::object();
      fo["path"] = f.path;
      if (f.size) fo["size"] = *f.size;
      fo["sha_256"] = f.sha_256;
      fo["required"] = f.required;
      PutStr(fo, "type", f.type);
      return fo;
    });
  }
  PutStr(o, "author", m.author);
  PutStr(o, "license", m.license);
  PutStr(o, "created_at", m.created_at);
  PutStr(o, "updated_at", m.updated_at);
  PutStr(o, "checksum", m.checksum);
  return o;
}

OrderedJson ToJSON(const RuntimeManifest& m) {
  OrderedJson o = OrderedJson::object();
  o["name"] = m.name;
  PutText(o, "description", m.description);
  o["architectures"] = NullableList(m.architectures, [](const Architecture& a) {
    OrderedJson ao = OrderedJson::object();
    ao["arch"] = a.arch;
    ao["os"] = a.os;
    ao["xpus"] = NullableList(a.xpus, XPUJSON);
    return ao;
  });
  if (!m.dependencies.empty()) {
    o["dependencies"] = ListJSON(m.dependencies, [](const Dependency& d) {
      OrderedJson dj = OrderedJson::object();
      dj["name"] = d.name;
      dj["version"] = d.version;
      return dj;
    });
  }
  OrderedJson c = OrderedJson::object();
  PutStr(c, "install", m.commands.install);
  PutStr(c, "uninstall", m.commands.uninstall);
  PutStr(c, "start", m.commands.start);
  PutStr(c, "stop", m.commands.stop);
  o["commands"] = std::move(c);
  PutStr(o, "created_at", m.created_at);
  PutStr(o, "updated_at", m.updated_at);
  return o;
}

OrderedJson ToJSON(const AppManifest& m) {
  OrderedJson o = OrderedJson::object();
  o["name"] = m.name;
  o["display_name"] = NullableText(m.display_name);
  o["description"] = NullableText(m.description);
  PutStr(o, "icon", m.icon);
  PutStr(o, "homepage", m.homepage);
  PutStr(o, "author", m.author);
  PutStr(o, "license", m.license);
  PutList(o, "channels", m.channels);
  o["ui_modes"] = NullableList(m.ui_modes, [](const UIModeDef& u) {
    OrderedJson uo = OrderedJson::object();
    uo["type"] = u.type;
    uo["label"] = NullableText(u.label);
    PutStr(uo, "command", u.command);
    PutInt(uo, "port", u.port);
    PutStr(uo, "path", u.path);
    PutBool(uo, "primary", u.primary);
    return uo;
  });
  o["architectures"] = NullableList(m.architectures, [](const AppArchitecture& a) {
    OrderedJson ao = OrderedJson::object();
    ao["arch"] = a.arch;
    ao["os"] = a.os;
    ao["versions"] = NullableList(a.versions, [](const AppVersion& v) {
      OrderedJson vo = OrderedJson::object();
      vo["version"] = v.version;
      vo["downloads"] = DownloadSourcesJSON(v.downloads);
      vo["file_size"] = v.file_size;
      vo["sha_256"] = v.sha_256;
      vo["executable"] = v.executable;
      PutStr(vo, "post_install", v.post_install);
      PutStr(vo, "created_at", v.created_at);
      return vo;
    });
    return ao;
  });
  if (!m.model_dependencies.empty()) {
    o["model_dependencies"] = ListJSON(m.model_dependencies, [](const ModelDependency& d) {
      OrderedJson dj = OrderedJson::object();
      dj["type"] = d.type;
      dj["required"] = d.required;
      return dj;
    });
  }
  if (!m.config_overrides.empty()) {
    o["config_overrides"] = ListJSON(m.config_overrides, [](const ConfigOverrideSpec& c) {
      OrderedJson cj = OrderedJson::object();
      cj["method"] = c.method;
      PutStr(cj, "target", c.target);
      PutStr(cj, "format", c.format);
      cj["mappings"] = NullableText(c.mappings);
      return cj;
    });
  }
  PutStr(o, "data_dir", m.data_dir);
  PutList(o, "tags", m.tags);
  PutStr(o, "created_at", m.created_at);
  PutStr(o, "updated_at", m.updated_at);
  return o;
}

base::Result<ModelManifest> ModelManifestFromJSON(const Json& j) {
  return FromJSON<ModelManifest>(j, ReadModelManifest);
}
base::Result<RuntimeManifest> RuntimeManifestFromJSON(const Json& j) {
  return FromJSON<RuntimeManifest>(j, ReadRuntimeManifest);
}
base::Result<AppManifest> AppManifestFromJSON(const Json& j) { return FromJSON<AppManifest>(j, ReadAppManifest); }

base::Result<ModelManifest> DecodeModelManifest(std::string_view text) {
  return Decode<ModelManifest>(text, ModelManifestFromJSON);
}
base::Result<RuntimeManifest> DecodeRuntimeManifest(std::string_view text) {
  return Decode<RuntimeManifest>(text, RuntimeManifestFromJSON);
}
base::Result<AppManifest> DecodeAppManifest(std::string_view text) {
  return Decode<AppManifest>(text, AppManifestFromJSON);
}

std::string EncodeModelManifest(const ModelManifest& m) { return base::EncodeJSONIndent(ToJSON(m)); }
std::string EncodeRuntimeManifest(const RuntimeManifest& m) { return base::EncodeJSONIndent(ToJSON(m)); }
std::string EncodeAppManifest(const AppManifest& m) { return base::EncodeJSONIndent(ToJSON(m)); }

bool IsSafeRelativePath(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() == '/' || p.front() == '\\') return false;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return false;
  }
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    std::string_view seg = p.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

base::Status CheckSafeFileNames(const ModelManifest& m) {
  for (const auto& a : m.architectures) {
    for (const auto& x : a.xpus) {
      for (const auto& [key, list] : x.downloads) {
        for (const auto& d : list) {
          if (!IsSafeRelativePath(d.file_name)) return base::Err("unsafe file_name {}", base::Quote(d.file_name));
        }
      }
    }
  }
  for (const auto& f : m.files) {
    if (!IsSafeRelativePath(f.path)) return base::Err("unsafe file path {}", base::Quote(f.path));
  }
  return base::Ok();
}

}  // namespace brindell::manifest
