// The client's inner steps, shared by its files and reached by its tests.
#pragma once

#include "agent/models/llamacpp/model.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::agent::models::llamacpp {

using Clock = std::chrono::steady_clock;
namespace am = agent::model;

// Reading answers by member: a string's value, the JSON text of any other
// value, and "" for null or a missing member.
std::string MemberText(const base::Json& obj, std::string_view key);
std::string MemberText(const base::Json& obj, std::string_view key, std::string_view inner);
// A number's integer part, or a string holding a number; 0 otherwise.
std::int64_t MemberInt(const base::Json& obj, std::string_view key);
// The member, or nullptr when obj is no object or lacks it.
const base::Json* Member(const base::Json& obj, std::string_view key);

std::vector<am::ToolCall> parseToolCallsArray(const base::Json* member);
am::ResponseError parseAPIError(std::string_view body, int status);
am::ResponseStream errChan(am::ResponseError err);
am::Response finalFromJSON(const base::Json& body, std::chrono::system_clock::time_point ts);

std::optional<am::Usage> parseUsageGJSON(const base::Json* member);
std::optional<ServerTimings> extractTimingsFromRawJSON(std::string_view raw);
std::optional<ServerTimings> extractTimings(const base::Json& doc);
am::Usage mergeTimingInfo(am::Usage u, std::optional<Clock::time_point> first_token,
                          std::optional<Clock::time_point> start, const std::optional<ServerTimings>& t);
// The completed usage when it says anything (counts, a first-token time, or
// timings that show work); none otherwise.
std::optional<am::Usage> completeUsage(std::optional<am::Usage> u, std::optional<Clock::time_point> first_token,
                                       std::optional<Clock::time_point> start, const std::optional<ServerTimings>& t);
void StashIfTimingsForResponse(const std::string& id, const std::optional<ServerTimings>& t,
                               const std::optional<am::Usage>& usage);

bool vizarizoStaticDocumentCacheDefault();

// Request building.
void applyLlamaCppReasoningCompatibility(base::Json& body);
std::optional<std::int64_t> nonNegativeIntFromAny(const base::Json& v);
bool isTextDocumentFile(const am::File& f);
std::string textFromFilePart(const am::File& f);
bool isLocalImagePath(std::string_view url);
// The image file at path as a data URL, scaled to fit limit pixels on its
// longest side; only files under one of roots are read.
base::Result<std::string> localImagePathToDataURL(std::string_view path,
                                                  const std::vector<std::filesystem::path>& roots);
struct ImageData {
  std::string bytes;
  std::string mime;
};
base::Result<ImageData> resizeImageFileToData(const std::filesystem::path& path, int limit);
std::string Base64(std::string_view bytes);

// Document and prompt caches.
struct vizarizoDocumentSelection {
  std::string cacheID;
  std::string documentKey;
  std::optional<am::File> document;
  int count = 0;
  int prefixMessages = 0;
  bool textOnly = true;
};
std::string vizarizoDocumentKey(const am::File& f);
vizarizoDocumentSelection selectVIZarizoDocument(const std::vector<am::Message>& messages);
std::optional<std::pair<std::vector<am::Message>, int>> canonicalizeVIZarizoDocumentMessages(
    const std::vector<am::Message>& messages, const vizarizoDocumentSelection& sel);
// Runs only with cache-subfolder support; otherwise the messages go as they are.
std::pair<std::vector<am::Message>, std::optional<vizarizoDocumentSelection>> prepareVIZarizoDocumentRequest(
    const options& o, const std::vector<am::Message>& messages);
void applyVIZarizoSelectionKeys(const options& o, const vizarizoDocumentSelection& sel, base::Json& body);
bool applyVIZarizoCacheFieldCompatibility(base::Json& body);
bool isVIZarizoCacheID(std::string_view id);
bool isVIZarizoDocumentCacheID(std::string_view id);

inline constexpr std::string_view kPromptPreflightMarker = "__brindell_vizarizo_prompt_preflight";

}  // namespace brindell::agent::models::llamacpp
