// OpenAIIncrementalSummarizer: meeting notes written by the local chat model
// through the in-process OpenAI-compatible chat stream, one streamed request
// per fixed section, each piece handed on as soon as its stream line is read.
// The service reaches the chat road only through ChatStreamClient; start-up
// hands it the API object behind a small adapter.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/meeting/store/collaborators.h"

namespace brindell::service::meeting {

// A streamed answer's bytes.
class ChatStreamReader {
 public:
  virtual ~ChatStreamReader() = default;
  // Up to n bytes into buf; 0 means the stream has ended.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual base::Status Close() = 0;
};

// The answer to one streamed chat request: with status 200 the stream,
// otherwise (usually) none and the error body.
struct ChatStreamResponse {
  int Status = 0;
  std::unique_ptr<ChatStreamReader> Stream;
  std::string ErrorBody;
};

// What the summarizer needs of the chat API.
class ChatStreamClient {
 public:
  virtual ~ChatStreamClient() = default;
  // body is a JSON chat-completions request with "stream": true.
  virtual ChatStreamResponse OpenAIChatStream(const base::Context& ctx, std::string body) = 0;
};

// A ChatStreamClient over a call of a chat API that answers with a status,
// a readable and closable stream (or none) and an error body, as
// {status, stream, error_body}: start-up hands the API object in this way,
// so this library needs nothing of the API's own.
template <class Call>
class chatStreamCall final : public ChatStreamClient {
 public:
  explicit chatStreamCall(Call call) : call_(std::move(call)) {}

  ChatStreamResponse OpenAIChatStream(const base::Context& ctx, std::string body) override {
    auto out = call_(ctx, std::move(body));
    ChatStreamResponse response;
    response.Status = out.status;
    response.ErrorBody = std::move(out.error_body);
    if (out.stream) response.Stream = std::make_unique<reader<decltype(out.stream)>>(std::move(out.stream));
    return response;
  }

 private:
  template <class Ptr>
  class reader final : public ChatStreamReader {
   public:
    explicit reader(Ptr stream) : stream_(std::move(stream)) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override { return stream_->Read(buf, n); }
    base::Status Close() override { return stream_->Close(); }

   private:
    Ptr stream_;
  };

  Call call_;
};

template <class Call>
std::shared_ptr<ChatStreamClient> NewChatStreamClient(Call call) {
  return std::make_shared<chatStreamCall<Call>>(std::move(call));
}

// One chat message as the request carries it.
struct meetingChatMessage {
  std::string Role;
  std::string Content;
};

inline constexpr int kMeetingSummaryMaxTokens = 2048;
inline constexpr std::size_t kMeetingSummaryStreamInitialLine = 64 * 1024;
inline constexpr std::size_t kMeetingSummaryStreamMaxLine = 1024 * 1024;
inline constexpr std::int64_t kMeetingSummaryDefaultContext = 8192;
inline constexpr std::int64_t kMeetingSummaryMinTranscriptBudget = 1000;

class OpenAIIncrementalSummarizer : public IncrementalSummarizer {
 public:
  explicit OpenAIIncrementalSummarizer(std::shared_ptr<ChatStreamClient> client) : client_(std::move(client)) {}

  base::Status SummarizeIncremental(const base::Context& ctx, SummaryInput input, SummaryCallback on_delta) override;

 private:
  std::shared_ptr<ChatStreamClient> client_;
};

std::shared_ptr<OpenAIIncrementalSummarizer> NewOpenAIIncrementalSummarizer(std::shared_ptr<ChatStreamClient> client);

// The transcript budget in code points for a model context of context_size
// tokens (0 or less: not reported).
std::int64_t meetingSummaryTranscriptBudget(std::int64_t context_size);

// One streamed completion: the four-key request, then every text piece of
// the answer to on_chunk in order. A context that ends between two lines ends
// the call with its own error.
base::Status streamChatMessages(const base::Context& ctx, ChatStreamClient& client, const std::string& model,
                                const std::vector<meetingChatMessage>& messages,
                                const std::function<void(const std::string&)>& on_chunk);

// The text one event payload carries: the first choice's "text", else its
// delta's "content" (a string, or the "text" parts of a list); "" for
// anything else.
std::string meetingSummaryStreamDelta(std::string_view payload);
// The failure an event payload reports in its "error" (its text, or the
// "message" of an object); nullopt when it reports none.
std::optional<base::Error> meetingSummaryStreamError(std::string_view payload);

}  // namespace brindell::service::meeting
