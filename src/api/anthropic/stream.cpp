#include "api/anthropic/stream.h"

#include "api/openai/shared/errors.h"
#include "api/openai/shared/stream_end.h"
#include "base/text/text.h"
#include "net/client/sse.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace brindell::api::anthropic {

namespace {

using base::Json;

// The longest upstream line taken, its line feed not counted; a longer one
// ends the stream, so that an engine that never sends a line feed cannot
// grow the buffer without bound.
constexpr std::size_t kMaxUpstreamLine = 64 * 1024;

// Reads an upstream body line by line, each line scanned once.
class LineReader {
 public:
  explicit LineReader(net::BodyReader& r) : r_(r) {}

  // The next line without its line feed; nullopt at the end of the body (a
  // last line without a line feed is dropped), an error when reading failed
  // or the line is longer than kMaxUpstreamLine.
  base::Result<std::optional<std::string>> Next() {
    for (;;) {
      if (auto nl = buf_.find('\n', start_ + scanned_); nl != std::string::npos) {
        if (nl - start_ > kMaxUpstreamLine) return TooLong();
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size() - start_;
      if (scanned_ > kMaxUpstreamLine) return TooLong();
      if (ended_) return std::optional<std::string>();
      // Lines already handed out go before the buffer grows, so that it
      // holds at most one line and one read.
      buf_.erase(0, start_);
      start_ = 0;
      char chunk[16 * 1024];
      auto n = r_.Read(chunk, sizeof chunk);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) {
        ended_ = true;
        continue;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  static base::Result<std::optional<std::string>> TooLong() {
    return tl::unexpected(base::Error(fmt::format("upstream line longer than {} bytes", kMaxUpstreamLine),
                                      std::string(net::kLineTooLongCode)));
  }

  net::BodyReader& r_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins in buf_
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool ended_ = false;
};

// The members of a stream chunk that the translation reads.
struct Chunk {
  std::string id;
  std::string model;
  std::optional<std::pair<std::int64_t, std::int64_t>> usage;  // prompt, completion
  bool has_choice = false;
  std::string content;
  std::string finish_reason;
  std::optional<Json> stop_report;  // llama-server's report of why it stopped, when asked for
};

bool StringOrNull(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool IntOrNull(const Json& obj, const char* key, std::int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
  }
  *out = base::IntOf(*it).value_or(0);
  return true;
}

// A chunk whose members have the wrong kinds does not decode (nullopt) and is
// skipped whole, its finish reason and usage included.
std::optional<Chunk> DecodeChunk(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  Chunk c;
  if (j.is_null()) return c;
  if (!j.is_object()) return std::nullopt;
  if (!StringOrNull(j, "id", &c.id) || !StringOrNull(j, "model", &c.model)) return std::nullopt;
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return std::nullopt;
    std::int64_t prompt = 0, completion = 0, total = 0;
    if (!IntOrNull(*u, "prompt_tokens", &prompt) || !IntOrNull(*u, "completion_tokens", &completion) ||
        !IntOrNull(*u, "total_tokens", &total)) {
      return std::nullopt;
    }
    c.usage = std::pair{prompt, completion};
  }
  if (auto report = j.find(kStopReportKey); report != j.end() && report->is_object()) c.stop_report = *report;
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return c;
  if (!choices->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const Json& ch = (*choices)[i];
    if (ch.is_null()) continue;
    if (!ch.is_object()) return std::nullopt;
    std::int64_t index = 0;
    std::string finish;
    std::string role;
    std::string content;
    if (!IntOrNull(ch, "index", &index) || !StringOrNull(ch, "finish_reason", &finish)) return std::nullopt;
    if (auto d = ch.find("delta"); d != ch.end() && !d->is_null()) {
      if (!d->is_object() || !StringOrNull(*d, "role", &role) || !StringOrNull(*d, "content", &content)) {
        return std::nullopt;
      }
    }
    if (i == 0) {
      c.content = std::move(content);
      c.finish_reason = std::move(finish);
    }
  }
  c.has_choice = !choices->empty();
  return c;
}

std::string StreamMessageID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "msg_stream_" + std::to_string(ns);
}

}  // namespace

base::Status writeSSENamed(net::ResponseWriter& w, std::string_view event, const Json& payload) {
  const std::string data = base::EncodeJSON(payload);
  std::string frame;
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  if (auto st = w.Write(frame); !st) return st;
  return w.Flush();
}

base::Status streamOpenAItoAnthropic(const base::Context& ctx, net::ResponseWriter& w, net::BodyReader& upstream,
                                     const MessagesRequest& req) {
  std::string id;
  std::string model = req.Model;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::string finish_reason;
  std::optional<Json> stop_report;
  bool started = false;

  auto start = [&](std::int64_t input_tokens) -> base::Status {
    if (id.empty()) id = StreamMessageID();
    Json message = {{"id", id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", Json::array()},
                    {"model", model},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 0}}}};
    started = true;
    if (auto st = writeSSENamed(w, "message_start", {{"type", "message_start"}, {"message", std::move(message)}});
        !st) {
      return st;
    }
    return writeSSENamed(w, "content_block_start",
                         {{"type", "content_block_start"},
                          {"index", 0},
                          {"content_block", {{"type", "text"}, {"text", ""}}}});
  };

  LineReader lines(upstream);
  openai::StreamEnd end;
  std::optional<base::Error> read_error;
  std::int64_t pieces = 0;  // text deltas passed on, the output counted while the engine gave no usage
  bool usage_seen = false;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto next = lines.Next();
    if (!next) {
      read_error = next.error();
      break;
    }
    if (!*next) break;
    std::string_view line = **next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    if (!base::HasPrefix(line, "data:")) continue;
    const std::string_view payload = base::TrimSpace(line.substr(5));
    if (payload.empty()) continue;
    if (end.See(payload) != openai::StreamEnd::Payload::kChunk) break;
    auto chunk = DecodeChunk(payload);
    if (!chunk) continue;

    if (!chunk->id.empty()) id = messageIDFromUpstream(chunk->id);
    if (chunk->usage) {
      prompt_tokens = chunk->usage->first;
      completion_tokens = chunk->usage->second;
      usage_seen = true;
    }
    if (!chunk->model.empty()) model = chunk->model;
    if (chunk->stop_report) stop_report = std::move(chunk->stop_report);
    if (!chunk->has_choice) continue;

    if (!started) {
      if (auto st = start(prompt_tokens); !st) return st;
    }
    if (!chunk->content.empty()) {
      Json delta = {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "text_delta"}, {"text", chunk->content}}}};
      if (auto st = writeSSENamed(w, "content_block_delta", delta); !st) return st;
      ++pieces;
    }
    if (!chunk->finish_reason.empty()) finish_reason = chunk->finish_reason;
  }

  if (auto broken = end.Broken(read_error ? &*read_error : nullptr)) {
    // A broken answer must not end as a whole one would: it ends with the
    // dialect's error, which counts what was had of it. A client that left
    // hears nothing more.
    if (ctx.Done()) return ctx.Err();
    Json usage = {{"input_tokens", prompt_tokens}, {"output_tokens", usage_seen ? completion_tokens : pieces}};
    (void)writeSSENamed(w, "error",
                        {{"type", "error"},
                         {"error", {{"type", "api_error"}, {"message", openai::BrokenStreamMessage(*broken)}}},
                         {"usage", std::move(usage)}});
    return tl::unexpected(*broken);
  }

  // An upstream that never sent a choice still gets a whole, empty message.
  if (!started) (void)start(0);
  if (auto st = writeSSENamed(w, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}); !st) {
    return st;
  }
  const std::string stop_sequence =
      matchedStopSequence(req.StopSequences, stop_report ? &*stop_report : nullptr, finish_reason);
  Json message_delta = {{"type", "message_delta"},
                        {"delta",
                         {{"stop_reason", stopReasonOf(finish_reason, stop_sequence)},
                          {"stop_sequence", stop_sequence.empty() ? Json(nullptr) : Json(stop_sequence)}}},
                        {"usage", {{"input_tokens", prompt_tokens}, {"output_tokens", completion_tokens}}}};
  if (auto st = writeSSENamed(w, "message_delta", message_delta); !st) return st;
  return writeSSENamed(w, "message_stop", {{"type", "message_stop"}});
}

}  // namespace brindell::api::anthropic
