// The message gateway's wire records: an inbound message from an outside
// channel with its content parts (text, image, audio, file, location,
// link), the whole answer, the stream events with their progress fields,
// token usage, the error record and the small bodies of the other routes,
// with the fixed values their fields take. One codec writes them all:
// compact one-line JSON, keys left out when empty, bytes in padded standard
// base64, "<>&" escaped, invalid UTF-8 as U+FFFD. The debug trace recorder
// summarises the request; the gateway speaks them all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "base/text/time.h"

namespace brindell::service::work::gwproto {

// ContentPartType values.
inline constexpr std::string_view kPartText = "text";
inline constexpr std::string_view kPartImage = "image";
inline constexpr std::string_view kPartAudio = "audio";
inline constexpr std::string_view kPartVoice = "voice";
inline constexpr std::string_view kPartFile = "file";
inline constexpr std::string_view kPartVideo = "video";
inline constexpr std::string_view kPartLocation = "location";
inline constexpr std::string_view kPartLink = "link";

// StreamEventType values.
inline constexpr std::string_view kEventRunStarted = "run.started";
inline constexpr std::string_view kEventRunProgress = "run.progress";
inline constexpr std::string_view kEventPublicDelta = "public.delta";
inline constexpr std::string_view kEventPublicCompleted = "public.completed";
inline constexpr std::string_view kEventThoughtDelta = "thought.delta";
inline constexpr std::string_view kEventThoughtCompleted = "thought.completed";
inline constexpr std::string_view kEventMessageDelta = "message.delta";
inline constexpr std::string_view kEventMessageCompleted = "message.completed";
inline constexpr std::string_view kEventRunCompleted = "run.completed";
inline constexpr std::string_view kEventRunError = "run.error";
inline constexpr std::string_view kEventRunCanceled = "run.canceled";
inline constexpr std::string_view kEventRunIgnored = "run.ignored";

// StreamProgressStage values.
inline constexpr std::string_view kStagePreparing = "preparing";
inline constexpr std::string_view kStageRunningTool = "running_tool";
inline constexpr std::string_view kStageReadingDocument = "reading_document";
inline constexpr std::string_view kStageReadingSpreadsheet = "reading_spreadsheet";
inline constexpr std::string_view kStageSummarizing = "summarizing";

// StreamToolStatus values.
inline constexpr std::string_view kToolRunning = "running";
inline constexpr std::string_view kToolCompleted = "completed";

// APIError types.
inline constexpr std::string_view kErrorInvalidRequest = "invalid_request";
inline constexpr std::string_view kErrorUnauthorized = "unauthorized";
inline constexpr std::string_view kErrorUnsupported = "unsupported";
inline constexpr std::string_view kErrorInternal = "internal_error";

struct ImagePart {
  std::string URL;     // "url"
  std::string Data;    // "data": bytes
  std::string Detail;  // "detail"
  std::string Format;  // "format"
};

struct AudioPart {
  std::string URL;
  std::string Data;
  std::string Format;
};

struct FilePart {
  std::string Filename;
  std::string Data;
  std::string FileID;
  std::string Format;
  std::string URL;
};

struct LocationPart {
  double Latitude = 0;
  double Longitude = 0;
  std::string Name;
};

struct LinkPart {
  std::string URL;
  std::string Title;
};

struct ContentPart {
  std::string Type;
  std::optional<std::string> Text;
  std::optional<ImagePart> Image;
  std::optional<AudioPart> Audio;
  std::optional<FilePart> File;
  std::optional<LocationPart> Location;
  std::optional<LinkPart> Link;
};

struct MessageRequest {
  std::string Channel;
  std::string From;
  std::string To;
  std::string Thread;
  std::string MessageID;
  std::string Text;
  std::vector<ContentPart> ContentParts;
  std::string RequestSystemPrompt;
  std::string UserID;
  std::string SessionID;
  std::string RequestID;
  std::map<std::string, std::string> Extensions;  // raw JSON texts by key
};

struct MessageStreamOptions {
  bool ProgressAfterTextDelta = false;  // "progress_after_text_delta"
  bool operator==(const MessageStreamOptions&) const = default;
};

// The body of the stream route: the request's keys at the top level beside "stream_options".
struct StreamRequest {
  MessageRequest Request;
  std::optional<MessageStreamOptions> StreamOptions;
};

struct Usage {
  std::int64_t PromptTokens = 0;      // always written
  std::int64_t CompletionTokens = 0;  // always written
  std::int64_t TotalTokens = 0;       // always written
  std::int64_t LastPromptTokens = 0;  // left out when 0
  bool operator==(const Usage&) const = default;
};

struct APIError {
  std::string Type;     // one of the kError* values; always written
  std::string Message;  // always written
  bool operator==(const APIError&) const = default;
};

struct MessageResponse {
  std::string SessionID;
  std::string RequestID;
  std::string Reply;
  std::optional<gwproto::Usage> Usage;
  bool Ignored = false;
  std::optional<APIError> Error;
  bool operator==(const MessageResponse&) const = default;
};

struct StreamEvent {
  std::string Type;  // one of the kEvent* values; always written
  std::string SessionID;
  std::string RequestID;
  std::string Delta;
  std::string Reply;
  std::string Stage;  // one of the kStage* values
  std::string Summary;
  std::string ToolName;
  std::string ToolDetail;
  std::string ToolCallID;
  std::string ToolStatus;  // kToolRunning or kToolCompleted
  std::int64_t ElapsedMS = 0;
  std::optional<gwproto::Usage> Usage;
  bool Ignored = false;
  std::optional<APIError> Error;
  bool operator==(const StreamEvent&) const = default;
};

struct CancelRequest {
  std::string RequestID;
  bool operator==(const CancelRequest&) const = default;
};

struct CancelResponse {
  bool Canceled = false;  // always written
  bool operator==(const CancelResponse&) const = default;
};

struct HealthResponse {
  std::string Status = "ok";
  bool operator==(const HealthResponse&) const = default;
};

// The agent runner's record of a running run, under the runner's own key names.
struct RunStatus {
  std::string RequestID;
  std::string InvocationID;
  std::string AgentName;
  std::string AppName;  // "SessionKey"."AppName"
  std::string UserID;
  std::string SessionID;
  base::Time StartedAt;
  base::Time LastEventAt;
  std::int64_t EventCount = 0;
  bool operator==(const RunStatus&) const = default;
};

// Empty texts, zero numbers, false flags and absent records are left out
// (unless the record says a key is always written); bytes are base64.
base::OrderedJson ToJSON(const MessageRequest& r);
base::OrderedJson ToJSON(const ContentPart& p);
base::OrderedJson ToJSON(const LocationPart& p);
base::OrderedJson ToJSON(const LinkPart& p);
base::OrderedJson ToJSON(const StreamRequest& r);
base::OrderedJson ToJSON(const Usage& u);
base::OrderedJson ToJSON(const APIError& e);
base::OrderedJson ToJSON(const MessageResponse& r);
base::OrderedJson ToJSON(const StreamEvent& e);
base::OrderedJson ToJSON(const CancelRequest& r);
base::OrderedJson ToJSON(const CancelResponse& r);
base::OrderedJson ToJSON(const HealthResponse& r);
base::OrderedJson ToJSON(const RunStatus& s);

// Every key is optional and unknown keys are ignored. Fails on a value of
// the wrong type, or bytes that are not padded standard base64.
base::Result<MessageRequest> MessageRequestFromJSON(const base::Json& j);
base::Result<StreamRequest> StreamRequestFromJSON(const base::Json& j);
base::Result<MessageResponse> MessageResponseFromJSON(const base::Json& j);
base::Result<StreamEvent> StreamEventFromJSON(const base::Json& j);
base::Result<CancelRequest> CancelRequestFromJSON(const base::Json& j);
base::Result<CancelResponse> CancelResponseFromJSON(const base::Json& j);
base::Result<HealthResponse> HealthResponseFromJSON(const base::Json& j);
base::Result<RunStatus> RunStatusFromJSON(const base::Json& j);

// A record as one compact JSON line, without the newline.
std::string Encode(const base::OrderedJson& j);
// A whole (non-streamed) body: the record's JSON and a newline.
std::string EncodeBody(const base::OrderedJson& j);
// One server-sent event: "event: <type>", "data: <json>" and an empty line.
std::string EncodeEvent(const StreamEvent& e);

// The bytes of padded standard base64 text; the URL-safe alphabet, missing
// padding and white space are refused.
base::Result<std::string> DecodeStrictBase64(std::string_view text);

}  // namespace brindell::service::work::gwproto
