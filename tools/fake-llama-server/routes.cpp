/*
 * Answers the HTTP routes with made-up but repeatable content computed from the ServerState that
 * MountRoutes captures by reference. A chat request is validated, turned by Plan into a complete
 * Generation, and only then sent, either as one JSON body or as paced stream chunks, so nothing is
 * generated while sending. Embeddings and reranking share Embed, which derives a vector from a
 * text alone. Handlers check Loading first where the real answer needs a model, and chat requests
 * add to the counters that /metrics prints. Refusals go through Error, which must run before a
 * stream's headers are written.
 */
#include "routes.h"

#include "base/crypto.h"
#include "net/http/http.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <thread>
#include <signal.h>
#include <unistd.h>

namespace fake_llama {

namespace net = brindell::net;
using nlohmann::json;

namespace {

// Given as build_info by /props and as system_fingerprint in generated chat replies, so the two
// agree.
constexpr const char* kBuildInfo = "b9750-d32676d7";

// The code is sent twice, as the HTTP status and inside the JSON error object, where clients of
// this API read it.
void Error(net::ResponseWriter& w, int code, const std::string& message, const std::string& type) {
  net::WriteJSON(w, code, json{{"error", {{"code", code}, {"message", message}, {"type", type}}}});
}

void Loading(net::ResponseWriter& w) { Error(w, 503, "Loading model", "unavailable_error"); }

// llama-server answers a body that is no JSON with the parser's own message as a server error.
bool ParseBody(net::ResponseWriter& w, net::Request& r, json* body) {
  // A false result means the error response has already been written, so the caller must return
  // without writing another.
  auto text = r.ReadBody();
  if (!text) {
    Error(w, 500, text.error().message(), "server_error");
    return false;
  }
  try {
    *body = json::parse(*text);
  } catch (const json::exception& e) {
    Error(w, 500, e.what(), "server_error");
    return false;
  }
  // Valid JSON such as [1] or "x" is refused too, since the handlers look up members by name and
  // need an object.
  if (!body->is_object()) {
    Error(w, 500, "[json.exception.type_error.302] type must be object", "server_error");
    return false;
  }
  return true;
}

// The pieces a reply is generated in: each word with the blank before it.
std::vector<std::string> Tokens(const std::string& text) {
  // "Hi there you" gives "Hi", " there", " you"; joined again, the pieces are exactly the text.
  // Only a blank splits, so a newline stays inside its piece, two blanks in a row make a piece of
  // one blank, and an empty text gives no pieces.
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' && !cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// An estimate, not a tokenizer: 4 for each message, plus its words and 1 when the content is a
// string. One message "Hi there" counts 4 + 2 + 1 = 7. Content given as a list of parts adds
// nothing beyond the 4, and the result is at least 1.
int CountPromptTokens(const json& body) {
  int n = 0;
  auto count = [&](const std::string& s) { n += static_cast<int>(Tokens(s).size()) + 1; };
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const json& m : body["messages"]) {
      n += 4;
      if (m.contains("content") && m["content"].is_string()) count(m["content"].get<std::string>());
    }
  }
  return std::max(n, 1);
}

std::string RandomID(const char* prefix) {
  // One generator per thread, seeded on its first use, so handlers running in parallel need no
  // lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id = prefix;
  // sizeof counts the closing NUL of the array; the - 1 keeps it out of the ids.
  for (int i = 0; i < 32; ++i) id += kAlnum[rng() % (sizeof kAlnum - 1)];
  return id;
}

// The finished plan of one answer, made by Plan before anything is sent. The size of tokens is the
// number of generated tokens, held back ones included, and is what pacing and usage count.
struct Generation {
  // What each generated token sends: "" while the text may be the start of a
  // stop string, then all that was held back.
  std::vector<std::string> tokens;
  std::string content;        // the whole answer's text, cut before a stop string
  std::string finish_reason;  // "stop", "length" or "tool_calls"
  std::string stop_type;      // "eos", "word" or "limit", as the debugging report names it
  // Set only together with the stop type "word".
  std::string stopping_word;
  // When present, tokens and content stay empty and the call is the whole answer.
  std::optional<json> tool_call;
  int prompt_tokens = 0;
  // From the chosen reply: after this many tokens the answer fails as
  // llama-server's does (a stream with its error event and no "[DONE]", a
  // whole answer with a 500); -1 for never.
  int error_after_tokens = -1;
  std::string error_message = "the fake engine failed mid-answer as told";
};

// llama-server reads the message parts before anything else and fails on an
// image as a server error when it was started without a projector.
std::optional<std::string> RefusedContent(const ServerState& s, const json& body) {
  // Relies on the handler having checked that "messages" is an array. Messages with plain string
  // content are passed over.
  for (const json& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const json& p : m["content"]) {
      // The default is a json value, not a string, so a "type" of another kind merely compares
      // unequal instead of throwing.
      if (p.is_object() && p.value("type", json("")) == json("image_url") && s.flags.mmproj.empty()) {
        return "image input is not supported - hint: if this is unexpected, you may need to provide the mmproj";
      }
    }
  }
  return std::nullopt;
}

// The generation limit as llama-server reads it: the first of its names that
// is present and not null, converted to a 32-bit number as its JSON library
// converts (a fraction cut off, a count beyond 32 bits wrapped), and refused
// with 400 below -1. The server's own -n otherwise.
std::optional<std::string> PredictLimit(const ServerState& s, const json& body, long long* limit) {
  *limit = s.flags.n_predict;
  // The order of the names is their rank: {"n_predict": null, "max_tokens": 5} gives 5, while a
  // non-null n_predict hides the other two, even if they are malformed.
  for (const char* key : {"n_predict", "max_completion_tokens", "max_tokens"}) {
    if (!body.contains(key) || body[key].is_null()) continue;
    int n = 0;
    try {
      // 2.9 becomes 2 and 4294967301, which is 2^32 + 5, becomes 5. A text or a list throws and is
      // reported with the field's name.
      n = body[key].get<int>();
    } catch (const json::exception& e) {
      return std::string("Field '") + key + "': " + e.what();
    }
    // Tests the converted number, so the message shows the value after wrapping. -1 passes and
    // means no limit, as Plan applies only limits from 0 up.
    if (n < -1) {
      return std::string("Field '") + key + "': Value must be between -1 <= value <= 2147483647, but got " +
             std::to_string(n);
    }
    *limit = n;
    break;
  }
  return std::nullopt;
}

// The text of every message of the request, parts of mixed content included.
std::string MessagesText(const json& body) {
  // Each text is closed with a newline, so a "when" cannot match across two texts unless it
  // contains a newline itself.
  std::string out;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content")) continue;
    const json& c = m["content"];
    if (c.is_string()) out += c.get<std::string>() + "\n";
    if (!c.is_array()) continue;
    for (const auto& part : c) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        out += part["text"].get<std::string>() + "\n";
      }
    }
  }
  return out;
}

// The first of replies whose "when" the request's messages contain, or null.
const json* ChosenEntry(const Behaviour& b, const json& body) {
  if (b.replies.empty()) return nullptr;
  const std::string text = MessagesText(body);
  for (const auto& r : b.replies) {
    // Entries without a string "reply" are skipped, which lets Plan take the reply of a chosen
    // entry as a string without checking again.
    if (!r.is_object() || !r.contains("reply") || !r["reply"].is_string()) continue;
    // A missing "when" becomes an empty string, which is found in every text. Such an entry
    // matches all requests, so entries after it are not reached.
    const std::string when = r.value("when", std::string());
    // The pointer leads into b.replies and holds only as long as that list is left unchanged.
    if (text.find(when) != std::string::npos) return &r;
  }
  return nullptr;
}

// The stop strings as llama-server reads them from a chat request: one text,
// or the non-empty texts of a list.
std::vector<std::string> StopWords(const json& body) {
  std::vector<std::string> out;
  if (!body.contains("stop")) return out;
  const json& stop = body["stop"];
  if (stop.is_string()) out.push_back(stop.get<std::string>());
  if (!stop.is_array()) return out;
  // Items that are not texts are dropped silently rather than refused.
  for (const json& w : stop) {
    if (w.is_string() && !w.get_ref<const std::string&>().empty()) out.push_back(w.get<std::string>());
  }
  return out;
}

// Generates reply's first limit tokens as llama-server does with stop
// strings: after each token the text not yet sent is searched for a stop
// string ending in that token; the first found ends the answer, cut where it
// begins. Text that might begin one is held back until it cannot, or the end
// of sequence that follows the reply releases it; a token limit that ends the
// answer first keeps it from a stream (while the whole answer has it).
void Generate(Generation& g, const std::vector<std::string>& reply, std::size_t limit, bool by_limit,
              const std::vector<std::string>& stops) {
  // text is the whole answer so far and sent the number of its bytes already released. With tokens
  // "a", " b", " c" and the stop string " b c", "a" is sent, " b" is held back, and " c" completes
  // the stop: text is cut to "a" and tokens becomes "a", "", "".
  std::string text;
  std::size_t sent = 0;
  g.finish_reason = by_limit ? "length" : "stop";
  g.stop_type = by_limit ? "limit" : "eos";
  for (std::size_t i = 0; i < limit; ++i) {
    const std::string& token = reply[i];
    text += token;
    // Taken anew in each round because appending may move the text's storage. The view must not be
    // used after the erase below.
    const std::string_view unsent = std::string_view(text).substr(sent);
    std::size_t stop_at = std::string::npos;
    for (const std::string& word : stops) {
      // Only matches that reach into the new token can be new. With 20 bytes unsent, a stop string
      // of 3 and a token of 2, the search starts at 15.
      const std::size_t window = word.size() + token.size();
      const std::size_t from = unsent.size() > window ? unsent.size() - window : 0;
      const std::size_t pos = unsent.find(word, from);
      // The leftmost match wins; at the same position the strict comparison keeps the stop string
      // listed first.
      if (pos != std::string::npos && (stop_at == std::string::npos || pos < stop_at)) {
        stop_at = pos;
        g.stopping_word = word;
      }
    }
    bool send = true;
    if (stop_at != std::string::npos) {
      text.erase(sent + stop_at);
    } else if (by_limit || i + 1 < limit) {
      // Skipped for the last token of a reply that ends by itself, which releases what was held.
      // With a token limit the last token is tested as well, so a possible beginning stays unsent.
      for (const std::string& word : stops) {
        // Compares the end of the unsent text with the beginning of the stop string, longest
        // overlap first. Unsent "x en" against "end" matches at n = 2, so the piece is held.
        for (std::size_t n = std::min(word.size(), unsent.size()); n > 0 && send; --n) {
          send = unsent.substr(unsent.size() - n) != std::string_view(word).substr(0, n);
        }
      }
    }
    // Releases everything unsent, not just this token, so text held over several rounds leaves in
    // one piece. A held token still gets an entry, which keeps the token count right.
    std::string piece = send ? text.substr(sent) : "";
    sent += piece.size();
    g.tokens.push_back(std::move(piece));
    if (stop_at != std::string::npos) {
      // A stop string overrides the reason set at the top, even when a token limit was in force.
      g.finish_reason = "stop";
      g.stop_type = "word";
      break;
    }
  }
  g.content = std::move(text);
}

Generation Plan(const ServerState& s, const json& body, long long limit, const std::vector<std::string>& stops) {
  Generation g;
  g.prompt_tokens = CountPromptTokens(body);
  // A non-empty tool list leads to a tool call unless "tool_choice" is "none". That path returns
  // early, so replies, stop strings and the token limit play no part in it.
  bool tools = body.contains("tools") && body["tools"].is_array() && !body["tools"].empty() &&
               body.value("tool_choice", json("auto")) != json("none");
  if (tools) {
    // Without a configured call, the name comes from the first tool offered and the arguments are
    // an empty object.
    json call = s.behaviour.tool_call.value_or(json::object());
    std::string name = call.value("name", body["tools"][0]["function"].value("name", "tool"));
    json args = call.value("arguments", json::object());
    // The API carries arguments as a string holding JSON, so an object is dumped to text. A string
    // is passed on as it is, which lets a test send arguments that do not parse.
    g.tool_call = json{{"type", "function"},
                       {"function", {{"name", name}, {"arguments", args.is_string() ? args.get<std::string>() : args.dump()}}},
                       {"id", RandomID("")}};
    g.finish_reason = "tool_calls";
    g.stop_type = "eos";
    return g;
  }
  const json* entry = ChosenEntry(s.behaviour, body);
  if (entry != nullptr) {
    // The entry's own failure settings replace the defaults; without them the count stays -1 and
    // the answer completes.
    g.error_after_tokens = entry->value("error_after_tokens", -1);
    g.error_message = entry->value("error", g.error_message);
  }
  const std::vector<std::string> all =
      Tokens(entry != nullptr ? (*entry)["reply"].get_ref<const std::string&>() : s.behaviour.reply);
  // True only when the limit really cuts. A reply of 5 tokens with limit 5 ends as "stop", with
  // limit 4 as "length"; limit 0 gives no tokens and "length", and -1 cuts nothing.
  const bool by_limit = limit >= 0 && static_cast<std::size_t>(limit) < all.size();
  Generate(g, all, by_limit ? static_cast<std::size_t>(limit) : all.size(), by_limit, stops);
  return g;
}

json Timings(int prompt_n, int predicted_n, double prompt_ms, double predicted_ms) {
  // Both helpers give 0 for a zero divisor, since an infinite or undefined number has no JSON
  // form. 20 tokens in 1 ms give 0.05 ms per token and 20000 per second.
  auto per = [](double ms, int n) { return n > 0 ? ms / n : 0.0; };
  auto rate = [](double ms, int n) { return ms > 0 ? 1000.0 * n / ms : 0.0; };
  return json{{"cache_n", 0},
              {"prompt_n", prompt_n},
              {"prompt_ms", prompt_ms},
              {"prompt_per_token_ms", per(prompt_ms, prompt_n)},
              {"prompt_per_second", rate(prompt_ms, prompt_n)},
              {"predicted_n", predicted_n},
              {"predicted_ms", predicted_ms},
              {"predicted_per_token_ms", per(predicted_ms, predicted_n)},
              {"predicted_per_second", rate(predicted_ms, predicted_n)}};
}

json Usage(int prompt, int completion) {
  return json{{"completion_tokens", completion},
              {"prompt_tokens", prompt},
              {"total_tokens", prompt + completion},
              {"prompt_tokens_details", {{"cached_tokens", 0}}}};
}

// llama-server's debugging report of a finished answer, given under
// "__verbose" when the request asks with "verbose": true. "response_fields"
// keeps the paths it lists (a slash steps into an object; a path that leads
// nowhere is left out); what is not a list of texts keeps the whole report.
json VerboseReport(const ServerState& s, const json& body, const Generation& g, bool stream, long long limit,
                   const std::vector<std::string>& stops, int predicted, const json& timings) {
  const std::string content = stream ? "" : g.content;
  // The newline flag and the token counts come from the Generation, not from what a stream has
  // sent, so both kinds of answer report them alike.
  json report = {{"index", 0},
                 {"content", content},
                 {"tokens", json::array()},
                 {"id_slot", 0},
                 {"stop", true},
                 {"model", s.ModelID()},
                 {"tokens_predicted", predicted},
                 {"tokens_evaluated", g.prompt_tokens},
                 {"generation_settings", {{"n_predict", limit}, {"stop", stops}, {"stream", stream}}},
                 {"prompt", MessagesText(body)},
                 {"has_new_line", g.content.find('\n') != std::string::npos},
                 {"truncated", false},
                 {"stop_type", g.stop_type},
                 {"stopping_word", g.stopping_word},
                 {"tokens_cached", g.prompt_tokens + predicted},
                 {"timings", timings}};
  if (!body.contains("response_fields") || !body["response_fields"].is_array()) return report;
  const json& fields = body["response_fields"];
  // Checked for the entire list before anything is picked, so one item that is not a text yields
  // the full report rather than a partial one.
  for (const json& f : fields) {
    if (!f.is_string()) return report;
  }
  json kept = json::object();
  for (const json& f : fields) {
    const std::string& path = f.get_ref<const std::string&>();
    const json* at = &report;
    // Follows the path one key at a time: "timings/predicted_n" steps to the timings object, then
    // to its member. A missing key, or a step into something that is no object, turns at into null
    // and ends the walk.
    for (std::size_t from = 0; at != nullptr;) {
      const std::size_t slash = path.find('/', from);
      const std::string key = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      at = at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    // The result is flat: the value is stored under the full path, slash included, not in nested
    // objects. An empty list therefore gives an empty object.
    if (at != nullptr) kept[path] = *at;
  }
  return kept;
}

// Paces generation to tokens_per_second; free when it is 0.
class Pacer {
 public:
  // The clock starts at construction, so parsing and planning done earlier do not count as
  // generation time.
  explicit Pacer(double tps) : tps_(tps), start_(std::chrono::steady_clock::now()) {}
  void Wait(int produced) const {
    if (tps_ <= 0) return;
    // Due times are measured from the start, not from the previous token, so delays do not add up.
    // At 50 tokens per second, token 10 is due 200 ms in; if that has passed, the wait returns at
    // once.
    auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(produced / tps_));
    std::this_thread::sleep_until(due);
  }
  double ElapsedMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  double tps_;
  std::chrono::steady_clock::time_point start_;
};

// Ends the process without destructors or exit handlers, so open connections are cut without the
// closing part of their responses.
[[noreturn]] void Crash() {
  std::fprintf(stderr, "fake-llama-server: crashing mid-stream as told\n");
  std::fflush(stderr);
  ::_exit(134);
}

// The fields shared by all chunks of one stream. Callers pass the same id and time throughout and
// add "choices" themselves.
json ChunkBase(const ServerState& s, const std::string& id, std::time_t created) {
  return json{{"created", created},
              {"id", id},
              {"model", s.ModelID()},
              {"system_fingerprint", kBuildInfo},
              {"object", "chat.completion.chunk"}};
}

// Works in three stages: checks that can still answer with an error status, Plan for the whole
// generation, then sending. Statuses other than 200 are possible only until the stream's header is
// written.
void ChatCompletions(ServerState& s, net::ResponseWriter& w, net::Request& r) {
  if (s.Loading()) return Loading(w);
  if (s.flags.embedding || s.flags.reranking) {
    return Error(w, 501, "This server does not support completions. Start it without `--embeddings`",
                 "not_supported_error");
  }
  json body;
  if (!ParseBody(w, r, &body)) return;
  if (!body.contains("messages") || !body["messages"].is_array()) {
    return Error(w, 400, "'messages' is required", "invalid_request_error");
  }
  // Counted once the message list is known to be there, so requests refused below for an image or
  // a bad limit count too.
  ++s.requests;
  // Logged before the refusals below, so a test also sees those bodies. dump writes compact JSON
  // with newlines escaped, which makes one line per request.
  if (!s.behaviour.request_log.empty()) {
    if (std::FILE* f = std::fopen(s.behaviour.request_log.c_str(), "a")) {
      const std::string line = body.dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  if (auto refused = RefusedContent(s, body)) return Error(w, 500, *refused, "server_error");
  long long limit = 0;
  if (auto refused = PredictLimit(s, body, &limit)) return Error(w, 400, *refused, "invalid_request_error");
  const std::vector<std::string> stops = StopWords(body);
  Generation g = Plan(s, body, limit, stops);
  // The type is checked first, as get<bool> on a value such as 1 would throw; anything but true
  // means no report.
  const bool verbose = body.contains("verbose") && body["verbose"].is_boolean() && body["verbose"].get<bool>();
  // Added before sending, so prompt tokens count even when the answer fails or the client leaves.
  s.tokens_prompt += g.prompt_tokens;
  std::string id = RandomID("chatcmpl-");
  std::time_t created = std::time(nullptr);
  bool stream = body.value("stream", false);
  Pacer pacer(s.behaviour.tokens_per_second);
  // Invented, not measured: 20 prompt tokens report 1 ms. No time is spent waiting for it.
  double prompt_ms = 0.05 * g.prompt_tokens;

  // A client that went away is seen through the request's context (its
  // connection's FIN or reset), or through a failed write; tests read when.
  auto closed = [&] {
    if (s.behaviour.closed_log.empty()) return;
    // Wall clock milliseconds, so another process can compare them with its own times; the steady
    // clock has no shared starting point.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    if (std::FILE* f = std::fopen(s.behaviour.closed_log.c_str(), "a")) {
      std::fprintf(f, "%lld\n", static_cast<long long>(ms));
      std::fclose(f);
    }
  };
  // The canned body replaces a non-streamed answer completely and is tested first, so it wins over
  // a configured failure, pacing and crash.
  if (!stream && s.behaviour.whole_chat_body) {
    return net::WriteBody(w, 200, "application/json", *s.behaviour.whole_chat_body);
  }
  // For a whole answer any count from 0 up fails right away, since the client would see none of
  // the tokens made before the failure.
  if (!stream && g.error_after_tokens >= 0) return Error(w, 500, g.error_message, "server_error");
  if (!stream) {
    // i is the number of the token about to be made. With crash_after_tokens at 2 the crash comes
    // at the third, and a reply of two tokens completes.
    for (std::size_t i = 1; i <= g.tokens.size(); ++i) {
      if (s.behaviour.crash_after_tokens >= 0 && static_cast<int>(i) > s.behaviour.crash_after_tokens) Crash();
      // llama-server too stops a whole answer's generation, and frees its
      // slot, once the client's connection has closed.
      if (r.ctx.Done()) return closed();
      pacer.Wait(static_cast<int>(i));
    }
    int n = static_cast<int>(g.tokens.size());
    s.tokens_predicted += n;
    json message = {{"role", "assistant"}};
    if (g.tool_call) {
      message["content"] = nullptr;
      message["tool_calls"] = json::array({*g.tool_call});
    } else {
      message["content"] = g.content;
    }
    if (!s.behaviour.reasoning.empty() && !g.tool_call) message["reasoning_content"] = s.behaviour.reasoning;
    // Usage counts a tool call as one completion token although n is 0 for it; the timings keep
    // the 0.
    json out = {{"choices", json::array({{{"finish_reason", g.finish_reason}, {"index", 0}, {"message", message}}})},
                {"created", created},
                {"model", s.ModelID()},
                {"system_fingerprint", kBuildInfo},
                {"object", "chat.completion"},
                {"usage", Usage(g.prompt_tokens, std::max(n, g.tool_call ? 1 : 0))},
                {"id", id},
                {"timings", Timings(g.prompt_tokens, n, prompt_ms, pacer.ElapsedMs())}};
    // Uses the timings already stored in the reply, so both places show the same numbers.
    if (verbose) out["__verbose"] = VerboseReport(s, body, g, false, limit, stops, n, out["timings"]);
    return net::WriteJSON(w, 200, out);
  }

  bool include_usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                       body["stream_options"].value("include_usage", false);
  // Headers have to be set before WriteHeader sends them. From there on the status is 200, and a
  // failure can only be told by an event in the stream.
  w.Headers().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  // Writes one server-sent event, closed by a blank line. False means the client is gone and the
  // moment has been logged, so the caller just returns.
  auto send = [&](const json& chunk) {
    if (r.ctx.Done()) return (closed(), false);
    bool ok = static_cast<bool>(w.Write("data: " + chunk.dump() + "\n\n"));
    if (!ok) closed();
    return ok;
  };
  // Called after each chunk up to the last token, so the client gets the pieces at the configured
  // pace and not in one buffered lump.
  auto flush = [&] {
    bool ok = static_cast<bool>(w.Flush());
    if (!ok) closed();
    return ok;
  };
  json first = ChunkBase(s, id, created);
  // Announces the role before any token, unpaced, so a client sees the stream open even when
  // generation is slow.
  first["choices"] = json::array({{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"role", "assistant"}, {"content", nullptr}}}}});
  if (!send(first) || !flush()) return;
  int produced = 0;
  if (g.tool_call) {
    // Works on a copy because streamed calls carry an "index" that the whole message does not
    // have.
    json call = *g.tool_call;
    call["index"] = 0;
    json chunk = ChunkBase(s, id, created);
    chunk["choices"] = json::array({{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"tool_calls", json::array({call})}}}}});
    if (!send(chunk) || !flush()) return;
    // Makes usage and timings report one token; the token loop below has nothing to do for a tool
    // call.
    produced = 1;
  }
  if (!s.behaviour.reasoning.empty() && !g.tool_call) {
    // Reasoning goes out before the answer, without pacing, and does not add to produced, so the
    // failure and crash counts refer to answer tokens alone.
    for (const std::string& t : Tokens(s.behaviour.reasoning)) {
      json chunk = ChunkBase(s, id, created);
      chunk["choices"] = json::array({{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"reasoning_content", t}}}}});
      if (!send(chunk) || !flush()) return;
    }
  }
  // llama-server's error mid-stream is one event, then the end, no "[DONE]".
  auto fails_here = [&] {
    // An exact match, tested before each token and once after the last. For a reply of 3 tokens, 0
    // fails before the first, 3 fails after the last, 4 is not reached, and -1 never matches.
    if (produced != g.error_after_tokens) return false;
    (void)send(json{{"error", {{"code", 500}, {"message", g.error_message}, {"type", "server_error"}}}});
    (void)flush();
    return true;
  };
  for (const std::string& t : g.tokens) {
    if (fails_here()) return;
    // Follows the failure test, so with equal counts the error event wins. The crash needs a
    // further token to be due; a reply that ends exactly at the count completes.
    if (s.behaviour.crash_after_tokens >= 0 && produced >= s.behaviour.crash_after_tokens) {
      // The tokens already sent were flushed long before a real engine dies;
      // give the client the moment to read them: an exit right after the last
      // write could end the connection before the client had them (about one
      // run in twenty under load).
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Crash();
    }
    // Held back tokens are waited for and counted like sent ones, so holding text does not speed
    // up the stream.
    pacer.Wait(produced + 1);
    ++produced;
    // A token held back sends no chunk.
    if (t.empty()) continue;
    json chunk = ChunkBase(s, id, created);
    chunk["choices"] = json::array({{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", t}}}}});
    if (!send(chunk) || !flush()) return;
  }
  if (fails_here()) return;
  // Reached only by streams that ran to the end of their tokens; one that failed or lost its
  // client adds nothing.
  s.tokens_predicted += produced;
  json last = ChunkBase(s, id, created);
  last["choices"] = json::array({{{"finish_reason", g.finish_reason}, {"index", 0}, {"delta", json::object()}}});
  json timings = Timings(g.prompt_tokens, produced, prompt_ms, pacer.ElapsedMs());
  // With usage asked for, the timings travel in the usage chunk after the finishing one.
  if (!include_usage) last["timings"] = timings;
  // The report rides on the first chunk of the finished answer.
  if (verbose) last["__verbose"] = VerboseReport(s, body, g, true, limit, stops, produced, timings);
  // Not flushed here: the flush after "[DONE]" pushes out all closing chunks together.
  if (!send(last)) return;
  if (include_usage) {
    // The usage chunk comes after the finishing one and has an empty "choices" list, so clients
    // must not expect a first choice in it.
    json usage = ChunkBase(s, id, created);
    usage["choices"] = json::array();
    usage["usage"] = Usage(g.prompt_tokens, produced);
    usage["timings"] = timings;
    if (!send(usage)) return;
  }
  (void)w.Write("data: [DONE]\n\n");
  (void)flush();
}

// A deterministic unit vector per text, so equal inputs embed equally.
std::vector<double> Embed(const std::string& text, int dims) {
  std::vector<double> v(static_cast<std::size_t>(dims));
  // The seed depends on the text alone, with a fixed start, so the vector does not change from
  // call to call or between runs of the same build. The loop takes unsigned bytes, as a signed
  // char above 127 would spread its sign into the upper bits.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  std::mt19937_64 rng(h);
  std::normal_distribution<double> d;
  double norm = 0;
  for (double& x : v) {
    x = d(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  // Scales the vector to length 1, which lets Rerank use the plain dot product as the cosine of
  // the angle between two texts.
  for (double& x : v) x /= norm;
  return v;
}

// llama-server names the model the request named, else its own id.
std::string AnswerModel(const ServerState& s, const json& body) {
  // A "model" that is not a string is ignored rather than refused. Chat replies do not use this
  // and name the server's own id.
  if (body.contains("model") && body["model"].is_string()) return body["model"].get<std::string>();
  return s.ModelID();
}

// "encoding_format": "base64" sends each vector as the base64 of its
// little-endian float32 bytes, as the openai clients ask by default.
json EncodeEmbedding(const std::vector<double>& v, bool base64) {
  if (!base64) return json(v);
  std::string bytes;
  // Four bytes per number: 3 dimensions make 12 bytes and 16 base64 characters.
  bytes.reserve(v.size() * 4);
  for (double x : v) {
    float f = static_cast<float>(x);
    char b[4];
    // Copies the float's bytes as they lie in memory, so the order sent is the host's. Going
    // through float also drops digits that the JSON array form keeps.
    std::memcpy(b, &f, 4);
    bytes.append(b, 4);
  }
  return brindell::base::Base64Encode(bytes);
}

void Embeddings(ServerState& s, net::ResponseWriter& w, net::Request& r) {
  if (s.Loading()) return Loading(w);
  if (!s.flags.embedding) {
    return Error(w, 501, "This server does not support embeddings. Start it with `--embeddings`",
                 "not_supported_error");
  }
  json body;
  if (!ParseBody(w, r, &body)) return;
  std::vector<std::string> inputs;
  if (body.contains("input") && body["input"].is_string()) {
    inputs.push_back(body["input"].get<std::string>());
  } else if (body.contains("input") && body["input"].is_array()) {
    for (const json& i : body["input"]) {
      // Items that are not texts are passed over, so a list of token numbers such as [1, 2] ends
      // in the error below.
      if (i.is_string()) inputs.push_back(i.get<std::string>());
    }
    if (inputs.empty()) return Error(w, 500, "\"prompt\" must not be empty", "server_error");
  } else {
    return Error(w, 400, "\"input\" or \"content\" must be provided", "invalid_request_error");
  }
  // Compared as json values, so a missing, unknown or non-string format falls back to plain
  // numbers.
  const bool base64 = body.value("encoding_format", json("float")) == json("base64");
  json data = json::array();
  int tokens = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The same estimate as for chat messages, without the 4 per message: "a b" counts 3.
    tokens += static_cast<int>(Tokens(inputs[i]).size()) + 1;
    data.push_back({{"embedding", EncodeEmbedding(Embed(inputs[i], s.behaviour.n_embd), base64)},
                    {"index", i},
                    {"object", "embedding"}});
  }
  net::WriteJSON(w, 200,
                 json{{"model", AnswerModel(s, body)},
                      {"object", "list"},
                      {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}},
                      {"data", data}});
}

void Rerank(ServerState& s, net::ResponseWriter& w, net::Request& r) {
  if (s.Loading()) return Loading(w);
  if (!s.flags.reranking) {
    return Error(w, 501, "This server does not support reranking. Start it with `--reranking`",
                 "not_supported_error");
  }
  json body;
  if (!ParseBody(w, r, &body)) return;
  if (!body.contains("query")) return Error(w, 400, "\"query\" must be provided", "invalid_request_error");
  if (!body["query"].is_string()) return Error(w, 400, "\"query\" must be a string", "invalid_request_error");
  bool documents = body.contains("documents") && body["documents"].is_array() && !body["documents"].empty();
  // documents is part of the loop condition, so the list is not indexed when it failed the check
  // above, and the first item that is no string ends the loop.
  for (std::size_t i = 0; documents && i < body["documents"].size(); ++i) documents = body["documents"][i].is_string();
  if (!documents) {
    return Error(w, 400, "\"documents\" must be a non-empty string array", "invalid_request_error");
  }
  // Embedded once and compared with every document; both sides use n_embd, so the vectors have
  // equal length.
  std::vector<double> q = Embed(body["query"].get<std::string>(), s.behaviour.n_embd);
  json results = json::array();
  int tokens = 0;
  for (std::size_t i = 0; i < body["documents"].size(); ++i) {
    std::string doc = body["documents"][i].get<std::string>();
    tokens += static_cast<int>(Tokens(doc).size()) + 1;
    std::vector<double> d = Embed(doc, s.behaviour.n_embd);
    double score = 0;
    // Between -1 and 1 up to rounding, as both vectors have length 1. A document equal to the
    // query scores about 1; for other texts the score says nothing about meaning.
    for (std::size_t k = 0; k < q.size(); ++k) score += q[k] * d[k];
    // Keeps the document's place in the request, which the sort below would otherwise lose.
    results.push_back({{"index", i}, {"relevance_score", score}});
  }
  // Highest score first. std::sort is not stable, so documents with the same text may come out in
  // either order.
  std::sort(results.begin(), results.end(),
            [](const json& a, const json& b) { return a["relevance_score"] > b["relevance_score"]; });
  // Must follow the sort so that the best results stay. Of 5 documents, 2 keeps two and 0 keeps
  // none; a negative, larger or non-integer value keeps them all.
  if (body.contains("top_n") && body["top_n"].is_number_integer()) {
    auto n = body["top_n"].get<long long>();
    if (n >= 0 && static_cast<std::size_t>(n) < results.size()) results.erase(results.begin() + n, results.end());
  }
  net::WriteJSON(w, 200,
                 json{{"model", AnswerModel(s, body)},
                      {"object", "list"},
                      {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}},
                      {"results", results}});
}

// A context size of 0 or less stands for the model's training size, and /props, /slots and the
// model list agree by asking here.
int ContextSize(const ServerState& s) { return s.flags.ctx_size > 0 ? s.flags.ctx_size : s.behaviour.n_ctx_train; }

json ModelMeta(const ServerState& s) {
  return json{{"vocab_type", 1},
              {"n_vocab", s.behaviour.n_vocab},
              {"n_ctx", ContextSize(s)},
              {"n_ctx_train", s.behaviour.n_ctx_train},
              {"n_embd", s.behaviour.n_embd},
              {"n_params", 4178240},
              {"size", 16712960},
              {"ftype", "all F32"}};
}


}  // namespace

// The first alias is the public name; without one it is the model path exactly as given on the
// command line.
std::string ServerState::ModelID() const { return flags.aliases.empty() ? flags.model : flags.aliases.front(); }

// The handlers keep a reference to s, so it must outlive the router. main mounts them before the
// server listens, and the behaviour must be loaded by then.
void MountRoutes(net::Router& router, ServerState& s) {
  // Gives 503 until loading is over, so a client can poll it to learn when requests will be
  // served.
  auto health = [&s](net::ResponseWriter& w, net::Request&) {
    if (s.Loading()) return Loading(w);
    net::WriteJSON(w, 200, json{{"status", "ok"}});
  };
  router.GET("/health", health);
  router.GET("/v1/health", health);
  router.GET("/props", [&s](net::ResponseWriter& w, net::Request&) {
    if (s.Loading()) return Loading(w);
    json settings = {{"n_ctx", ContextSize(s)}, {"params", {{"n_predict", s.flags.n_predict}}}};
    json props = json{{"default_generation_settings", settings},
                        {"total_slots", s.flags.parallel},
                        {"model_alias", s.ModelID()},
                        {"model_path", s.flags.model},
                        {"modalities", {{"vision", !s.flags.mmproj.empty()}, {"video", false}, {"audio", false}}},
                        {"endpoint_slots", true},
                        {"endpoint_props", false},
                        {"endpoint_metrics", false},
                        {"chat_template", "{{ messages }}"},
                        {"bos_token", "<s>"},
                        {"eos_token", "</s>"},
                        {"build_info", kBuildInfo}};
    // Added only when configured; otherwise the key is absent, which a client can tell from an
    // empty value.
    if (s.behaviour.capabilities) props["capabilities"] = *s.behaviour.capabilities;
    net::WriteJSON(w, 200, props);
  });
  // Answers during loading too, unlike /props and /health, and shows that state by a null "meta".
  auto models = [&s](net::ResponseWriter& w, net::Request&) {
    json model = {{"id", s.ModelID()},
                  {"aliases", s.flags.aliases.empty() ? json::array({s.ModelID()}) : json(s.flags.aliases)},
                  {"tags", json::array()},
                  {"object", "model"},
                  {"created", static_cast<long long>(std::time(nullptr))},
                  {"owned_by", "llamacpp"},
                  {"meta", s.Loading() ? json(nullptr) : ModelMeta(s)}};
    net::WriteJSON(w, 200, json{{"models", json::array({{{"name", s.ModelID()},
                                                            {"model", s.ModelID()},
                                                            {"type", "model"},
                                                            {"capabilities", json::array({"completion"})}}})},
                                {"object", "list"},
                                {"data", json::array({model})}});
  };
  router.GET("/v1/models", models);
  router.GET("/models", models);
  auto chat = [&s](net::ResponseWriter& w, net::Request& r) { ChatCompletions(s, w, r); };
  router.POST("/v1/chat/completions", chat);
  router.POST("/chat/completions", chat);
  auto embeddings = [&s](net::ResponseWriter& w, net::Request& r) { Embeddings(s, w, r); };
  router.POST("/v1/embeddings", embeddings);
  router.POST("/embeddings", embeddings);
  auto rerank = [&s](net::ResponseWriter& w, net::Request& r) { Rerank(s, w, r); };
  for (const char* p : {"/v1/rerank", "/rerank", "/reranking", "/v1/reranking"}) router.POST(p, rerank);
  router.GET("/slots", [&s](net::ResponseWriter& w, net::Request&) {
    json slots = json::array();
    // Lists at least one slot, even when the parallel flag is 0 or negative. The slots are not
    // tracked: is_processing stays false while chats run.
    for (int i = 0; i < std::max(1, s.flags.parallel); ++i) {
      slots.push_back({{"id", i}, {"n_ctx", ContextSize(s)}, {"speculative", false}, {"is_processing", false}});
    }
    net::WriteJSON(w, 200, slots);
  });
  router.GET("/metrics", [&s](net::ResponseWriter& w, net::Request&) {
    if (!s.flags.metrics) {
      return Error(w, 501, "This server does not support metrics endpoint. Start it with `--metrics`",
                   "not_supported_error");
    }
    // The two totals are read one after the other, so a chat finishing in between may show in just
    // one of them. The processing gauge is a constant 0.
    std::string text = "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
                       "# TYPE llamacpp:prompt_tokens_total counter\n"
                       "llamacpp:prompt_tokens_total " + std::to_string(s.tokens_prompt.load()) + "\n"
                       "# HELP llamacpp:tokens_predicted_total Number of generation tokens processed.\n"
                       "# TYPE llamacpp:tokens_predicted_total counter\n"
                       "llamacpp:tokens_predicted_total " + std::to_string(s.tokens_predicted.load()) + "\n"
                       "# HELP llamacpp:requests_processing Number of requests processing.\n"
                       "# TYPE llamacpp:requests_processing gauge\n"
                       "llamacpp:requests_processing 0\n";
    net::WriteBody(w, 200, "text/plain; version=0.0.4", text);
  });
  // Read once while mounting: without the option the path does not exist and falls through to the
  // 404 below.
  if (s.behaviour.shutdown_route) {
    router.POST("/shutdown", [&s](net::ResponseWriter& w, net::Request&) {
      net::WriteJSON(w, 200, json{{"success", true}});
      // The reply is written before the signal is raised. The signal is blocked in the server's
      // threads and is taken by the sigwait in main, so this ends like an outside SIGTERM. With
      // shutdown_slow the client gets its success but the process keeps running.
      if (!s.behaviour.shutdown_slow) ::kill(::getpid(), SIGTERM);
    });
  }
  // Gives unknown paths the same JSON error shape as the other refusals, so clients can parse it
  // alike.
  router.NoRoute([](net::ResponseWriter& w, net::Request&) { Error(w, 404, "File Not Found", "not_found_error"); });
}

}  // namespace fake_llama
