// YAML as the skill files use it. yaml-cpp hands every scalar over as text and
// leaves YAML's own typing to the caller; ScalarTypeOf applies the core
// schema, so a plain 42, true or ~ is no text while "42" in quotes is. The
// decode helpers read one record field the way a typed reader does: any
// scalar fills a text, only a list fills a list, and null leaves the field.
#pragma once

#include "base/error/error.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brindell::service::work::deps {

enum class ScalarType { kNull, kBool, kInt, kFloat, kString };

// The type of a scalar node (kNull for an absent or null node; maps and
// lists are kString, which callers rule out first).
ScalarType ScalarTypeOf(const YAML::Node& node);

// True for a scalar that reads as text.
bool IsTextScalar(const YAML::Node& node);

// Parses a YAML text; a syntax error is returned as the reader's message.
base::Result<YAML::Node> LoadYAML(const std::string& text);

// Field readers for node[key]; an absent or null value leaves out unchanged.
base::Status DecodeString(const YAML::Node& map, const char* key, std::string& out);
base::Status DecodeStrings(const YAML::Node& map, const char* key, std::vector<std::string>& out);
base::Status DecodeBool(const YAML::Node& map, const char* key, bool& out);
base::Status DecodeInt(const YAML::Node& map, const char* key, std::int64_t& out);

// The reader's error for a node that cannot fill a field of this type.
base::Error UnmarshalError(const YAML::Node& node, std::string_view into);

}  // namespace brindell::service::work::deps
