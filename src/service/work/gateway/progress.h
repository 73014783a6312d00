// Progress notes of a streamed gateway run: which tool the model called,
// a one-line summary and a short detail of the call. Tool arguments can
// hold credentials, private paths and long texts, so a detail keeps only
// small harmless pieces: a command shrinks to its name and a few plain
// arguments, a path to its last elements, a URL to host and path, and
// anything that looks like a credential (by key, flag or shape) is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event/event.h"
#include "agent/model/model.h"

namespace brindell::service::work::gateway {

// One progress note; an empty stage means none.
struct progressUpdate {
  std::string stage;
  std::string summary;
  std::string toolName;
  std::string toolDetail;
  std::string toolCallID;
  std::string toolStatus;
  bool operator==(const progressUpdate&) const = default;
};

std::optional<progressUpdate> progressUpdateFromRunnerEvent(const agent::event::Event& ev);

std::string toolDetailFromToolCall(const agent::model::ToolCall& call);
std::string execCommandProgressSummary(const agent::model::ToolCall& call);
std::string readDocumentProgressSummary(const agent::model::ToolCall& call);
std::string readSpreadsheetProgressSummary(const agent::model::ToolCall& call);

std::string shellCommandDetail(std::string_view commandLine);
std::vector<std::string> splitShellSegments(std::string_view commandLine);
std::vector<std::string> shellFields(std::string_view segment);

bool isSensitiveToolArgKey(std::string_view key);
bool looksSensitiveValue(std::string_view value);
bool looksLikeJWT(std::string_view value);
bool looksSensitiveCommandArg(std::string_view value);

std::string safeDetailToken(std::string_view value);
std::string safePathDetail(std::string_view value);
std::string safeURLDetail(std::string_view value);

// Vendor token prefixes a value must not begin with (lower case).
const std::vector<std::string_view>& sensitiveTokenPrefixes();

}  // namespace brindell::service::work::gateway
