// Readers and writers of option maps shared by the option records. Private to
// this library: each reader applies the typed value conventions of FromMap and
// answers whether the key was accepted.
#pragma once

#include "base/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::runtime::optmap {

// Any number; a float is truncated toward zero.
bool ReadInt(const base::Json& m, std::string_view key, std::optional<std::int64_t>& out);
bool ReadInt(const base::Json& m, std::string_view key, std::int64_t& out);
// Any number, integers included.
bool ReadFloat(const base::Json& m, std::string_view key, std::optional<double>& out);
bool ReadFloat(const base::Json& m, std::string_view key, double& out);
bool ReadBool(const base::Json& m, std::string_view key, std::optional<bool>& out);
bool ReadBool(const base::Json& m, std::string_view key, bool& out);
// The text as given.
bool ReadString(const base::Json& m, std::string_view key, std::string& out);
// The text trimmed.
bool ReadTrimmed(const base::Json& m, std::string_view key, std::string& out);
// The text trimmed, taken only when something is left.
bool ReadNonBlank(const base::Json& m, std::string_view key, std::string& out);
// The text of key, or nullopt when it is no text.
std::optional<std::string> StringAt(const base::Json& m, std::string_view key);
// A copy of an object value.
bool ReadObject(const base::Json& m, std::string_view key, base::Json& out);

// Writers into a map (m must be an object).
void PutIfSet(base::Json& m, const char* key, const std::optional<std::int64_t>& v);
void PutIfSet(base::Json& m, const char* key, const std::optional<double>& v);
void PutIfSet(base::Json& m, const char* key, const std::optional<bool>& v);
void PutIfNotEmpty(base::Json& m, const char* key, const std::string& v);
void PutIfTrue(base::Json& m, const char* key, bool v);

// JSON form writers: an optional as null when unset, or left out.
void JsonOptional(base::OrderedJson& j, const char* key, const std::optional<std::int64_t>& v, bool omit);
void JsonOptional(base::OrderedJson& j, const char* key, const std::optional<double>& v, bool omit);
void JsonOptional(base::OrderedJson& j, const char* key, const std::optional<bool>& v, bool omit);
void JsonOmitEmpty(base::OrderedJson& j, const char* key, const std::string& v);
void JsonOmitFalse(base::OrderedJson& j, const char* key, bool v);
void JsonOmitZero(base::OrderedJson& j, const char* key, std::int64_t v);
// The same value with objects in key order (nlohmann's two kinds do not convert).
base::OrderedJson ToOrdered(const base::Json& v);
// An object value, left out when it holds no entries.
void JsonOmitEmptyObject(base::OrderedJson& j, const char* key, const base::Json& v);

}  // namespace brindell::runtime::optmap
