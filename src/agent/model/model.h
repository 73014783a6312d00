// The agent framework's chat-model interface: the request an agent hands a
// model (messages with text, images, audio and files; tools; generation
// settings), the response records it gets back, and the Model contract that
// every chat client (the local llama.cpp one first) implements.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindell::agent::model {

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

inline constexpr std::string_view kPartText = "text";
inline constexpr std::string_view kPartImage = "image";
inline constexpr std::string_view kPartAudio = "audio";
inline constexpr std::string_view kPartFile = "file";

// Object kinds of response records.
inline constexpr std::string_view kObjectChatCompletion = "chat.completion";
inline constexpr std::string_view kObjectChatCompletionChunk = "chat.completion.chunk";

struct Image {
  std::string url;   // an http(s) or data URL, or a local path from an in-process caller
  std::string data;  // raw bytes when there is no URL
  std::string detail;
  std::string format;  // "png", "jpeg", ...
};

struct Audio {
  std::string data;  // raw bytes
  std::string format;  // "wav", "mp3", ...
};

struct File {
  std::string name;
  std::string url;
  std::string data;  // raw bytes
  std::string file_id;
  std::string mime_type;
};

// One piece of a message. The payload that matches type is set; a part
// without its payload carries nothing.
struct ContentPart {
  std::string type;  // kPartText, kPartImage, kPartAudio, kPartFile, or another kind
  std::optional<std::string> text;
  std::optional<Image> image;
  std::optional<Audio> audio;
  std::optional<File> file;

  static ContentPart Text(std::string t) { return ContentPart{.type = std::string(kPartText), .text = std::move(t)}; }
  static ContentPart OfImage(Image i) { return ContentPart{.type = std::string(kPartImage), .image = std::move(i)}; }
  static ContentPart OfAudio(Audio a) { return ContentPart{.type = std::string(kPartAudio), .audio = std::move(a)}; }
  static ContentPart OfFile(File f) { return ContentPart{.type = std::string(kPartFile), .file = std::move(f)}; }
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // the argument bytes as the model wrote them (JSON text)
};

struct ToolCall {
  std::string type;  // "function"
  FunctionCall function;
  std::string id;
  std::optional<std::int64_t> index;  // position in a streamed answer
  // Members of the call beyond these that a server sent (an object, or null).
  base::Json extra_fields;
};

struct Message {
  std::string role;
  std::string content;
  std::vector<ContentPart> content_parts;
  std::string tool_id;    // the call a "tool" message answers
  std::string tool_name;  // the tool that produced a "tool" message
  std::vector<ToolCall> tool_calls;
  std::string reasoning_content;

  static Message System(std::string text) { return {.role = std::string(kRoleSystem), .content = std::move(text)}; }
  static Message User(std::string text) { return {.role = std::string(kRoleUser), .content = std::move(text)}; }
  static Message Assistant(std::string text) {
    return {.role = std::string(kRoleAssistant), .content = std::move(text)};
  }
};

// What a model sees of a tool: its name, what it does and the JSON schemas
// of its input and, optionally, its output.
struct ToolDeclaration {
  std::string name;
  std::string description;
  base::Json input_schema;
  std::optional<base::Json> output_schema;
};

// A tool as the model layer knows it; the tool layer adds calling.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolDeclaration Declaration() const = 0;
};

struct GenerationConfig {
  std::optional<std::int64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  bool stream = false;
  std::vector<std::string> stop;
  std::optional<std::string> reasoning_effort;  // "low", "medium", "high"
  std::optional<bool> thinking_enabled;
  std::optional<std::int64_t> thinking_tokens;
  std::optional<std::string> thinking_level;
  std::optional<bool> logprobs;
};

struct JSONSchemaFormat {
  std::string name;
  base::Json schema;
  bool strict = false;
  std::string description;
};

// Structured output: type "json_schema" with a schema record.
struct StructuredOutput {
  std::string type;
  std::optional<JSONSchemaFormat> json_schema;
};

struct Request {
  std::vector<Message> messages;
  GenerationConfig generation_config;
  std::optional<StructuredOutput> structured_output;
  // Free keys copied into the request body as they are (an object, or null).
  base::Json extra_fields;
  // By name; a client lists them in name order.
  std::map<std::string, std::shared_ptr<const Tool>> tools;
  // Headers the caller wants to remember with the request; clients never send them.
  std::map<std::string, std::string> headers;
  // The caller reads the answer from one thread at a time and gives it up
  // once a Recv's context has ended: a client may then read it inside Recv
  // (ResponseStream::Pull) rather than on a thread of its own, which saves
  // a thread's start and a hand-off per record.
  bool read_inline = false;
};

struct PromptTokensDetails {
  std::int64_t cached_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
};

struct CompletionTokensDetails {
  std::int64_t reasoning_tokens = 0;
};

struct TimingInfo {
  std::chrono::nanoseconds time_to_first_token{0};
  std::chrono::nanoseconds reasoning_duration{0};
};

struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  PromptTokensDetails prompt_tokens_details;
  CompletionTokensDetails completion_tokens_details;
  std::optional<TimingInfo> timing_info;
};

struct Choice {
  int index = 0;
  Message message;
  Message delta;
  std::optional<std::string> finish_reason;
};

struct ResponseError {
  std::string message;
  std::string type;
  std::optional<std::string> code;
};

// Error types of response records.
inline constexpr std::string_view kErrorTypeAPI = "api_error";
inline constexpr std::string_view kErrorTypeStream = "stream_error";

// One record of an answer: a partial chunk while streaming, or the final
// record. done is set on the final record of an answer that needs no tool
// call; a record carrying an error ends the answer.
struct Response {
  std::string id;
  std::string object;
  std::int64_t created = 0;  // seconds, as the server says
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
  std::optional<std::string> system_fingerprint;
  std::optional<ResponseError> error;
  std::chrono::system_clock::time_point timestamp;
  bool done = false;
  bool is_partial = false;
};

// The records of one answer, pulled by the caller while a producer (the
// client's reader thread) pushes them. The stream owns its producer: when
// the stream is dropped, the producer's context is cancelled, its pending
// sends fail, and its thread is joined, so an abandoned answer leaks nothing.
// A pulled stream (Pull) has no producer thread: each Recv makes the next
// record on the caller's thread.
class ResponseStream {
 public:
  struct State;

  // The producer's end.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Waits for room; false when ctx ends first or the reader is gone.
    bool Send(const base::Context& ctx, Response r);
    // Queues r if there is room now; false otherwise.
    bool TrySend(Response r);

   private:
    std::shared_ptr<State> state_;
  };

  using Producer = std::function<void(const base::Context& ctx, Sender& out)>;
  // Makes the next record with the reader's context; none at the end.
  using Puller = std::function<std::optional<Response>(const base::Context& ctx)>;

  // An ended stream holding these records.
  static ResponseStream Of(std::vector<Response> records);
  // A stream of at most capacity queued records (0 means 1) fed by producer
  // on a thread of its own. The producer's context ends when ctx ends or the
  // stream is dropped; the stream ends when the producer returns.
  static ResponseStream Start(const base::Context& ctx, std::size_t capacity, Producer producer);
  // A stream read on the thread that calls Recv, one thread at a time: Recv
  // runs next with its own context, and the stream ends once next gives none.
  // Dropping the stream calls stop, then next is dropped.
  static ResponseStream Pull(Puller next, base::CancelFunc stop = {});

  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  // The next record; nullopt once the stream has ended and is drained, or
  // when ctx ends first.
  std::optional<Response> Recv(const base::Context& ctx = base::Context());
  // Every record up to the end of the stream (or until ctx ends).
  std::vector<Response> Collect(const base::Context& ctx = base::Context());

 private:
  explicit ResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Release();

  std::shared_ptr<State> state_;
  base::CancelFunc cancel_;
  std::jthread producer_;
  Puller pull_;  // a pulled stream's; empty once it has ended
};

// What a model says about itself.
struct Info {
  std::string name;
  std::int64_t context_window = 0;  // tokens; 0 when unknown
};

// A chat model. One instance may serve many generations at once.
class Model {
 public:
  virtual ~Model() = default;
  virtual model::Info Info() const = 0;
  // Starts one generation. On success the stream yields the answer's
  // records and then ends; failures the server reports arrive as records
  // with an error. The error result is used only when there is no stream.
  virtual base::Result<ResponseStream> GenerateContent(const base::Context& ctx, const Request& req) = 0;
};

}  // namespace brindell::agent::model
