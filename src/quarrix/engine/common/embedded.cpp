#include "quarrix/engine/common/embedded.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace brindell::quarrix::engine::common {

namespace {

const char* EmbeddedJSONTypeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "boolean";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      return "number";
    case base::Json::value_t::string:
      return "text";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace

std::optional<std::pair<std::string_view, std::size_t>> balancedJSON(std::string_view text, std::size_t start,
                                                                     char open, char close) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (depth == 1) return std::pair{text.substr(start, i + 1 - start), i + 1};
      --depth;
    }
  }
  return std::nullopt;
}

JSONRecordReader::JSONRecordReader(const base::Json& obj, std::string where)
    : JSONRecordReader(&obj, std::move(where), std::make_shared<std::optional<std::string>>()) {}

JSONRecordReader::JSONRecordReader(const base::Json* obj, std::string where,
                                   std::shared_ptr<std::optional<std::string>> error)
    : obj_(obj), where_(std::move(where)), error_(std::move(error)) {
  if (obj_ != nullptr && obj_->is_null()) obj_ = nullptr;
  if (obj_ != nullptr && !obj_->is_object()) {
    if (!*error_) *error_ = fmt::format("{}: want object, got {}", where_, EmbeddedJSONTypeName(*obj_));
    obj_ = nullptr;
  }
}

const base::Json* JSONRecordReader::Lookup(std::string_view key) const {
  if (obj_ == nullptr || *error_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end()) {
    for (auto jt = obj_->begin(); jt != obj_->end(); ++jt) {
      if (base::EqualFold(jt.key(), key)) {
        it = jt;
        break;
      }
    }
  }
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

void JSONRecordReader::Fail(std::string_view key, std::string_view want, const base::Json& got) {
  if (!*error_) *error_ = fmt::format("{}: field \"{}\": want {}, got {}", where_, key, want, EmbeddedJSONTypeName(got));
}

void JSONRecordReader::Text(std::string_view key, std::string& out) {
  const base::Json* v = Lookup(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Fail(key, "text", *v);
  out = v->get<std::string>();
}

void JSONRecordReader::Int64(std::string_view key, std::int64_t& out) {
  const base::Json* v = Lookup(key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(key, "integer", *v);
    }
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    Fail(key, "integer", *v);
  }
}

void JSONRecordReader::Any(std::string_view key, base::Json& out) {
  if (const base::Json* v = Lookup(key)) out = *v;
}

JSONRecordReader JSONRecordReader::Object(std::string_view key) {
  return JSONRecordReader(Lookup(key), fmt::format("{}.{}", where_, key), error_);
}

}  // namespace brindell::quarrix::engine::common
