// Streamed answers: the reader that turns server-sent chunks into partial
// records and one final record with the merged answer, on a thread of its
// own or inside the stream's Recv.
#include "agent/models/llamacpp/internal.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/sse.h"

#include <map>

namespace brindell::agent::models::llamacpp {

using base::Json;

namespace {

struct toolStreamAcc {
  std::string id;
  std::string typ;
  std::string name;
  std::string arg;
};

void mergeStreamToolDeltas(const Json* member, std::map<std::int64_t, toolStreamAcc>& accs) {
  if (member == nullptr || !member->is_array()) return;
  for (const auto& el : *member) {
    auto& acc = accs[MemberInt(el, "index")];
    if (std::string id = MemberText(el, "id"); !id.empty()) acc.id = id;
    if (std::string name = MemberText(el, "function", "name"); !name.empty()) acc.name = name;
    acc.arg += MemberText(el, "function", "arguments");
    if (std::string typ = MemberText(el, "type"); !typ.empty()) acc.typ = typ;
  }
}

std::vector<am::ToolCall> accToToolCalls(const std::map<std::int64_t, toolStreamAcc>& accs) {
  std::vector<am::ToolCall> out;
  for (const auto& [index, acc] : accs) {
    if (acc.name.empty() && acc.arg.empty()) continue;
    am::ToolCall c;
    c.id = acc.id.empty() ? fmt::format("auto_call_{}", index) : acc.id;
    c.type = acc.typ.empty() ? "function" : acc.typ;
    c.index = index;
    c.function = {.name = acc.name, .arguments = acc.arg};
    out.push_back(std::move(c));
  }
  return out;
}

std::string ReasoningPiece(const Json& delta) {
  std::string r = MemberText(delta, "reasoning_content");
  return r.empty() ? MemberText(delta, "reasoning") : r;
}

bool shouldEmitPartial(const Json* choice, bool show_tool_deltas) {
  if (choice == nullptr) return false;
  static const Json kNull;
  const Json* d = Member(*choice, "delta");
  const Json& delta = d ? *d : kNull;
  if (!MemberText(delta, "content").empty() || !ReasoningPiece(delta).empty()) return true;
  if (show_tool_deltas) {
    const Json* tc = Member(delta, "tool_calls");
    if (tc && tc->is_array() && !tc->empty()) return true;
  }
  return !MemberText(*choice, "finish_reason").empty();
}

struct StreamState {
  std::string content;
  std::string reasoning;
  std::map<std::int64_t, toolStreamAcc> tools;
  std::string id;
  std::string model;
  std::int64_t created = 0;
  std::optional<am::Usage> last_usage;
  // This stream's own latest timings: overlapping streams of one client
  // must not lend each other their figures.
  std::optional<ServerTimings> timings;
  std::string finish_reason;  // the last non-empty one seen
  bool any_chunk = false;
  bool saw_done = false;
  std::optional<Clock::time_point> first_token;
  Clock::time_point start;

  void FirstToken() {
    if (!first_token) first_token = Clock::now();
  }
};

am::Response streamPartialFromDelta(const StreamState& st, const Json& choice, const std::optional<am::Usage>& usage,
                                    bool show_tool_deltas) {
  am::Response r;
  r.id = st.id;
  r.model = st.model;
  r.created = st.created;
  r.object = std::string(am::kObjectChatCompletionChunk);
  r.timestamp = std::chrono::system_clock::now();
  r.is_partial = true;
  static const Json kNull;
  const Json* d = Member(choice, "delta");
  const Json& delta = d ? *d : kNull;
  am::Choice c;
  c.delta.role = std::string(am::kRoleAssistant);
  c.delta.content = MemberText(delta, "content");
  c.delta.reasoning_content = ReasoningPiece(delta);
  if (show_tool_deltas) c.delta.tool_calls = parseToolCallsArray(Member(delta, "tool_calls"));
  if (std::string f = MemberText(choice, "finish_reason"); !f.empty()) c.finish_reason = f;
  r.choices.push_back(std::move(c));
  r.usage = usage;
  return r;
}

am::Response ErrorRecord(std::string message, std::string_view type = am::kErrorTypeStream) {
  am::Response r;
  r.error = am::ResponseError{.message = std::move(message), .type = std::string(type)};
  r.timestamp = std::chrono::system_clock::now();
  r.done = true;
  return r;
}

// Ends the stream with an error record: waits for room while the caller's
// context lives; once it has ended, only a free place takes the record.
void SendError(const base::Context& ctx, am::ResponseStream::Sender& out, am::Response error) {
  if (ctx.Done()) {
    out.TrySend(std::move(error));
  } else {
    out.Send(ctx, std::move(error));
  }
}

// The text of a chunk's "error" member (an object with a message, or a
// plain text), or none when the chunk carries no error.
std::optional<std::string> ChunkError(const Json& chunk) {
  const Json* e = Member(chunk, "error");
  if (e == nullptr || e->is_null()) return std::nullopt;
  std::string message = e->is_string() ? e->get<std::string>() : MemberText(*e, "message");
  if (message.empty()) message = base::EncodeJSON(*e, {.escape_html = false});
  if (message.size() > 512) message = std::string(base::TruncateBytes(message, 512)) + "…";
  return message;
}

// Turns the server-sent chunks of one answer into records, one at a time:
// partial records as the chunks come, then the merged answer, or an error
// record that ends the answer. Read by a stream's producer thread, or by
// the stream's reader itself.
class AnswerReader {
 public:
  AnswerReader(std::shared_ptr<net::ClientResponse> response, Clock::time_point start, bool show_tool_deltas,
               std::shared_ptr<Model::TimingsSlot> slot)
      : response_(std::move(response)), lines_(response_->Body()), show_(show_tool_deltas), slot_(std::move(slot)) {
    st_.start = start;
  }

  // The next record; none once the answer has ended. Reads under ctx, whose
  // end ends the answer with its error.
  std::optional<am::Response> Next(const base::Context& ctx) {
    if (ended_) return std::nullopt;
    while (true) {
      if (ctx.Done()) {
        // Cancelled: what came so far is not the whole answer.
        return End(ErrorRecord(ctx.Err().error().message()));
      }
      auto line = lines_.ReadLine();
      if (!line) return End(ErrorRecord(ctx.Done() ? ctx.Err().error().message() : line.error().message()));
      if (!*line) break;
      std::string_view text = **line;
      if (!base::HasPrefix(text, "data: ")) continue;
      std::string_view payload = text.substr(6);
      if (payload.empty()) continue;
      if (payload == "[DONE]") {
        st_.saw_done = true;
        break;
      }
      auto doc = base::ParseJSON(payload);
      if (!doc) continue;
      const Json& chunk = *doc;
      // The server gave up mid-answer: the tool calls merged so far hold
      // partial arguments and must not run.
      if (auto failure = ChunkError(chunk)) return End(ErrorRecord(std::move(*failure), am::kErrorTypeAPI));
      st_.any_chunk = true;
      if (std::string id = MemberText(chunk, "id"); !id.empty()) st_.id = id;
      if (std::string m = MemberText(chunk, "model"); !m.empty()) st_.model = m;
      st_.created = MemberInt(chunk, "created");
      const Json* choices = Member(chunk, "choices");
      const Json* choice = (choices && choices->is_array() && !choices->empty()) ? &(*choices)[0] : nullptr;
      static const Json kNull;
      const Json* d = choice ? Member(*choice, "delta") : nullptr;
      const Json& delta = d ? *d : kNull;
      auto usage = parseUsageGJSON(Member(chunk, "usage"));
      if (usage) st_.last_usage = usage;
      if (Member(chunk, "timings") != nullptr) {
        if (auto t = extractTimings(chunk)) {
          st_.timings = t;
          std::lock_guard lock(slot_->mu);
          slot_->timings = t;
        }
      }
      if (std::string c = MemberText(delta, "content"); !c.empty()) {
        st_.content += c;
        st_.FirstToken();
      }
      if (std::string r = ReasoningPiece(delta); !r.empty()) {
        st_.reasoning += r;
        st_.FirstToken();
      }
      if (const Json* tc = Member(delta, "tool_calls")) {
        mergeStreamToolDeltas(tc, st_.tools);
        st_.FirstToken();
      }
      if (choice) {
        if (std::string f = MemberText(*choice, "finish_reason"); !f.empty()) st_.finish_reason = f;
      }
      if (shouldEmitPartial(choice, show_)) return streamPartialFromDelta(st_, *choice, usage, show_);
    }
    ended_ = true;
    // A body that ends with neither the end marker nor a finish reason
    // was cut short: what came so far must not pass for the whole answer.
    if (!st_.saw_done && st_.finish_reason.empty()) {
      return ErrorRecord(ctx.Done() ? ctx.Err().error().message() : "model stream ended before the answer was complete");
    }
    if (!st_.any_chunk) return std::nullopt;
    return Final();
  }

  // True once the answer has ended: the record Next gave last was its last.
  bool Ended() const { return ended_; }

 private:
  am::Response End(am::Response error) {
    ended_ = true;
    return error;
  }

  am::Response Final() {
    am::Response fin;
    fin.id = st_.id;
    fin.object = std::string(am::kObjectChatCompletion);
    fin.model = st_.model;
    fin.created = st_.created;
    fin.timestamp = std::chrono::system_clock::now();
    am::Choice c;
    c.message.role = std::string(am::kRoleAssistant);
    c.message.content = st_.content;
    c.message.reasoning_content = st_.reasoning;
    c.message.tool_calls = accToToolCalls(st_.tools);
    c.finish_reason = !st_.finish_reason.empty()      ? st_.finish_reason
                      : !c.message.tool_calls.empty() ? "tool_calls"
                                                      : "stop";
    fin.done = c.message.tool_calls.empty();
    fin.usage = completeUsage(st_.last_usage, st_.first_token, st_.start, st_.timings);
    fin.choices.push_back(std::move(c));
    if (fin.usage) {
      StashIfTimingsForResponse(fin.id, st_.timings, fin.usage);
    } else {
      StashTimingsForResponse(fin.id, st_.timings);
    }
    return fin;
  }

  const std::shared_ptr<net::ClientResponse> response_;  // before lines_, which reads its body
  net::SseReader lines_;
  const bool show_;
  const std::shared_ptr<Model::TimingsSlot> slot_;
  StreamState st_;
  bool ended_ = false;
};

}  // namespace

base::Result<am::ResponseStream> Model::sseStream(const base::Context& ctx, std::string body, bool read_inline) {
  // The body is read under the request's context: dropping the stream must
  // end a read that waits on a silent server, so the stream's end cancels it.
  auto [request_ctx, cancel_request] = base::WithCancel(ctx);
  auto posted = doHTTP(request_ctx, std::move(body), "text/event-stream");
  if (!posted) return tl::unexpected(posted.error());
  auto response = std::shared_ptr<net::ClientResponse>(std::move(*posted));
  if (response->status < 200 || response->status > 299) {
    auto bytes = response->ReadAll();
    return errChan(parseAPIError(bytes.value_or(""), response->status));
  }
  auto answer = std::make_shared<AnswerReader>(std::move(response), Clock::now(), opts_.showToolCallDelta, last_);
  if (read_inline) {
    return am::ResponseStream::Pull(
        [answer, request_ctx = request_ctx, cancel_request = cancel_request](
            const base::Context& ctx) -> std::optional<am::Response> {
          // A reader whose context has ended gives the answer up, as dropping
          // the stream does: the read it waits in is the request's.
          if (ctx.Done()) {
            cancel_request();
            return std::nullopt;
          }
          std::uint64_t id = ctx.OnDone([cancel_request] { cancel_request(); });
          std::optional<am::Response> r = answer->Next(request_ctx);
          if (id != 0) ctx.RemoveCallback(id);
          return r;
        },
        cancel_request);
  }
  return am::ResponseStream::Start(
      request_ctx, static_cast<std::size_t>(opts_.channelBufferSize),
      [answer, cancel_request = cancel_request](const base::Context& ctx, am::ResponseStream::Sender& out) {
        ctx.OnDone([cancel_request] { cancel_request(); });
        while (std::optional<am::Response> r = answer->Next(ctx)) {
          if (r->error) {
            SendError(ctx, out, std::move(*r));
            return;
          }
          if (answer->Ended()) {
            out.Send(ctx, std::move(*r));
            return;
          }
          if (!out.Send(ctx, std::move(*r))) {
            if (ctx.Done()) SendError(ctx, out, ErrorRecord(ctx.Err().error().message()));
            return;
          }
        }
      });
}

}  // namespace brindell::agent::models::llamacpp
