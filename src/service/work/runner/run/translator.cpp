/*
 * Turns one agent event at a time into the events a client sees, adding artifact and error events
 * around those of a wrapped translator. Artifact signal events are translated here and bypass the
 * inner translator, and other events go through it, with additions placed before each result. A
 * signalled start leaves a provisional mark that a later save call claims, and open calls wait in
 * a map until a result or a run error closes them. Both paths end in the same timestamp step, so
 * Translate has to see a run's events in order.
 */
#include "service/work/runner/run/translator.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "agent/event/step.h"
#include "base/text/number.h"
#include "base/text/text.h"

namespace brindell::service::work {

namespace agui = agent::agui;
using base::Json;

namespace {

// The value under key in ev's state delta, or "".
std::string SignalValue(const agent::event::Event& ev, std::string_view key) {
  auto it = ev.state_delta.find(std::string(key));
  return it == ev.state_delta.end() ? "" : it->second;
}

// Reads the bytes from last to first, so the first is the lowest: DC 05 00 00 gives 0x05DC, which
// is 1500.
std::int64_t SignalDurationMillis(const agent::event::Event& ev) {
  const std::string bytes = SignalValue(ev, kWorkArtifactSignalDuration);
  if (bytes.size() != 4) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

// name as a URL query component: space as "+", unreserved bytes kept, the
// rest percent-encoded.
std::string QueryEscapeArtifactName(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes of 0x80 and up, where a signed char
  // could give a negative index into kHex. The byte 0xE6 becomes "%E6".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a double-quoted literal's body (between the quotes) with its
// escapes read as base::Quote writes them (and the octal and \U forms of
// the same family); none for a bad escape or a raw line break.
std::optional<std::string> UnquoteArtifactName(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    char e = body[i];
    // kEscaped and kMeant are matched by position, so a new escape must go to the same index in
    // both.
    static constexpr std::string_view kEscaped = "abfnrtv\\\"";
    static constexpr std::string_view kMeant = "\a\b\f\n\r\t\v\\\"";
    if (auto at = kEscaped.find(e); at != std::string_view::npos) {
      out += kMeant[at];
      continue;
    }
    if (e >= '0' && e <= '7') {
      // Octal escapes have exactly three digits, at i to i + 2. "\101" is 1*64 + 0*8 + 1 = 65, or
      // "A", while "\400" is 256 and does not fit a byte.
      if (i + 2 >= body.size()) return std::nullopt;
      int v = 0;
      for (std::size_t k = i; k < i + 3; ++k) {
        if (body[k] < '0' || body[k] > '7') return std::nullopt;
        v = v * 8 + (body[k] - '0');
      }
      if (v > 255) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= body.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = i + 1; k <= i + digits; ++k) {
      int d = HexDigitValue(body[k]);
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      base::AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

const RE2& ContextOverflowPattern() {
  // Compiled once, on first use, and kept for the life of the process, so no destructor runs on it
  // at exit.
  static const RE2* re =
      new RE2(R"((?i)request \(([0-9]+) tokens\) exceeds the available context size \(([0-9]+) tokens\))");
  return *re;
}

// Whole milliseconds from start to now.
std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Json workRunErrorToJSON(const workRunError& e) {
  Json out = {{"code", e.code}, {"message", e.message}};
  if (e.params.is_object() && !e.params.empty()) out["params"] = e.params;
  return out;
}

// The three tests differ in strictness: the overflow text may stand anywhere in the message, the
// missing model text must be the whole trimmed message, and the scheduler text may again be a
// part. Each of them ignores case.
std::optional<workRunError> classifyWorkRunError(std::string_view message) {
  const std::string msg = base::TrimmedCopy(message);
  if (msg.empty()) return std::nullopt;
  std::string requested, context;
  if (RE2::PartialMatch(msg, ContextOverflowPattern(), &requested, &context)) {
    workRunError e{.code = "work_context_overflow", .message = msg};
    // The counts are captured as text and parsed afterwards, so a number too large for 64 bits
    // loses its param but the message keeps its code.
    if (auto n = base::ParseInt<std::int64_t>(requested)) e.params["requested_tokens"] = *n;
    if (auto n = base::ParseInt<std::int64_t>(context)) e.params["context_tokens"] = *n;
    return e;
  }
  if (base::EqualFold(msg, "no model available for LLM call")) {
    return workRunError{.code = "work_model_unavailable", .message = msg};
  }
  if (base::Contains(base::ToLower(msg), "work model scheduler is closed")) {
    return workRunError{.code = "work_run_failed", .message = msg};
  }
  return std::nullopt;
}

// Changes ev in place, so the caller has to run this before it moves ev into its output. The
// message on ev stays untrimmed, while the copy in the returned event is trimmed.
std::vector<agui::Event> structuredWorkRunErrorEvents(agui::Event& ev) {
  if (ev.type != agui::kRunError) return {};
  auto classified = classifyWorkRunError(ev.Text("message"));
  if (!classified) return {};
  ev.Set("code", classified->code);
  return {agui::NewCustom(std::string(kWorkErrorEvent), workRunErrorToJSON(*classified))};
}

std::optional<workArtifactResult> parseWorkArtifactResult(std::string_view content) {
  std::string text(content);
  // A plain confirmation is not valid JSON and is kept as it came. A result sent as a JSON string
  // is decoded first, which removes one layer of escaping from the quoted name.
  if (auto decoded = base::ParseJSON(content); decoded && decoded->is_string()) text = decoded->get<std::string>();
  std::string_view s = text;
  constexpr std::string_view kPrefix = "Saved artifact \"";
  constexpr std::string_view kMiddle = "\" (version ";
  constexpr std::string_view kSuffix = ").";
  // Prefix and suffix cannot overlap in a short text, because the prefix ends in a quote and the
  // suffix has none, so both can be cut off.
  if (!base::HasPrefix(s, kPrefix) || !base::HasSuffix(s, kSuffix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  s.remove_suffix(kSuffix.size());
  // The quoted name ends at the first quote that no backslash escapes.
  std::size_t end = 0;
  while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
  // Reached when no closing quote was found, including when a trailing backslash made the scan
  // step past the end.
  if (end >= s.size()) return std::nullopt;
  std::string_view body = s.substr(0, end);
  std::string_view rest = s.substr(end);
  if (!base::HasPrefix(rest, kMiddle)) return std::nullopt;
  std::string_view digits = rest.substr(kMiddle.size());
  // Checking for bare digits first rules out signs and spaces whatever ParseInt accepts. A number
  // too large for 64 bits then fails in the parse.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  auto version = base::ParseInt<std::int64_t>(digits);
  auto name = UnquoteArtifactName(body);
  if (!version || !name || name->empty()) return std::nullopt;
  return workArtifactResult{.name = std::move(*name), .version = *version};
}

agui::Event newWorkArtifactEndEvent(const std::string& error, std::int64_t duration_ms) {
  return agui::NewCustom(std::string(kWorkArtifactEndEvent), {{"error", error}, {"duration", duration_ms}});
}

// Keeps no state and sets no order between statuses. Status values are compared exactly, so
// "START" yields nothing.
std::vector<agui::Event> translateWorkArtifactEvent(const agent::event::Event& ev) {
  if (ev.state_delta.empty()) return {};
  const std::string status = SignalValue(ev, kWorkArtifactSignalStatus);
  const std::string artifact = SignalValue(ev, kWorkArtifactSignalArtifact);
  if (status == "start") {
    auto decoded = base::ParseJSON(artifact);
    Json meta = decoded ? std::move(*decoded) : Json(artifact);
    return {agui::NewCustom(std::string(kWorkArtifactStartEvent),
                            {{"type", SignalValue(ev, kWorkArtifactSignalType)}, {"meta", std::move(meta)}})};
  }
  if (status == "content") return {agui::NewCustom(std::string(kWorkArtifactContentEvent), artifact)};
  if (status == "end") {
    return {newWorkArtifactEndEvent(SignalValue(ev, kWorkArtifactSignalError), SignalDurationMillis(ev))};
  }
  return {};
}

base::Result<std::vector<agui::Event>> workReasoning2ThinkingTranslator::Translate(const base::Context& ctx,
                                                                                   const agent::event::Event& ev) {
  // These events skip the inner translator, so they do not open the run: RUN_STARTED comes from
  // the first event that does reach it.
  if (ev.Object() == kWorkArtifactSignalObject) {
    noteWorkArtifactEvent(ev);
    auto out = translateWorkArtifactEvent(ev);
    ensureUniqueTimestamps(out);
    return out;
  }
  // Holds the renamed copy for as long as the inner call refers to it. When Rename gives none, ev
  // goes in as it came.
  const std::optional<agent::event::Event> ours = answer_ids_.Rename(ev);
  auto inner = inner_->Translate(ctx, ours ? *ours : ev);
  if (!inner) return inner;
  std::vector<agui::Event> out;
  for (agui::Event& e : *inner) {
    // Additions go before e, so a client sees the artifact open before its tool call and close
    // before the result or the end of the run. e is moved last because the three helpers read it
    // and the error step may set its code.
    if (auto start = earlyArtifactStartEvent(e)) out.push_back(std::move(*start));
    for (agui::Event& c : artifactCompletionEvents(e)) out.push_back(std::move(c));
    for (agui::Event& w : structuredWorkRunErrorEvents(e)) out.push_back(std::move(w));
    out.push_back(std::move(e));
  }
  ensureUniqueTimestamps(out);
  return out;
}

void workReasoning2ThinkingTranslator::ensureUniqueTimestamps(std::vector<agui::Event>& events) {
  // last_ outlives the call, so the order also holds between batches: with last_ at 1000, an event
  // stamped 500 gets 1001.
  std::lock_guard lock(mu_);
  for (agui::Event& e : events) {
    std::int64_t ts = e.timestamp != 0 ? e.timestamp : agui::NowMillis();
    if (ts <= last_) ts = last_ + 1;
    e.timestamp = ts;
    last_ = ts;
  }
}

// Keeps the time of the signal, so the duration reported later counts from there and not from the
// tool call that claims it.
void workReasoning2ThinkingTranslator::noteWorkArtifactEvent(const agent::event::Event& ev) {
  if (SignalValue(ev, kWorkArtifactSignalStatus) != "start") return;
  provisional_artifact_started_ = true;
  provisional_artifact_start_at_ = Clock::now();
}

// Opens an artifact once per call. The map key is the call id, or the tool name when there is no
// id, so further chunks of an open call find their key and add nothing.
std::optional<agui::Event> workReasoning2ThinkingTranslator::earlyArtifactStartEvent(const agui::Event& ev) {
  if (ev.type != agui::kToolCallStart && ev.type != agui::kToolCallChunk) return std::nullopt;
  if (!ev.Has("toolCallName") || ev.Text("toolCallName") != kWorkSaveArtifactTool) return std::nullopt;
  const std::string id = ev.Text("toolCallId");
  const std::string key = id.empty() ? std::string(kWorkSaveArtifactTool) : id;
  if (artifact_tool_starts_.contains(key)) return std::nullopt;
  // The first new save call takes the mark and inherits its start time. Clearing the mark lets a
  // second call in the same answer announce an artifact of its own.
  if (provisional_artifact_started_) {
    // The artifact the signal announced is this call's: no second start.
    artifact_tool_starts_[key] = provisional_artifact_start_at_.value_or(Clock::now());
    provisional_artifact_started_ = false;
    return std::nullopt;
  }
  artifact_tool_starts_[key] = Clock::now();
  Json meta = {{"name", ""}, {"status", "generating"}, {"stream", true}, {"tool_call_id", id}};
  return agui::NewCustom(std::string(kWorkArtifactStartEvent), {{"type", "other"}, {"meta", std::move(meta)}});
}

// Closes what the other helpers opened. Results of other tools find no entry in the map and add
// nothing, and a run error closes the unclaimed signal first and then the open calls in key order.
std::vector<agui::Event> workReasoning2ThinkingTranslator::artifactCompletionEvents(const agui::Event& ev) {
  std::vector<agui::Event> out;
  if (ev.type == agui::kToolCallResult) {
    const std::string id = ev.Text("toolCallId");
    auto it = artifact_tool_starts_.find(id.empty() ? std::string(kWorkSaveArtifactTool) : id);
    if (it == artifact_tool_starts_.end()) return out;
    const std::int64_t duration = MillisSince(it->second);
    // Erased before the content is read, so success and failure both end the call once and a later
    // run error does not close it again.
    artifact_tool_starts_.erase(it);
    const std::string content = ev.Text("content");
    if (auto saved = parseWorkArtifactResult(content)) {
      out.push_back(agui::NewCustom(
          std::string(kWorkArtifactContentEvent),
          "artifact://" + QueryEscapeArtifactName(saved->name) + "?version=" + std::to_string(saved->version)));
      out.push_back(newWorkArtifactEndEvent("", duration));
    } else {
      // Text that is no save confirmation is taken as the failure and becomes the error as a
      // whole.
      out.push_back(newWorkArtifactEndEvent(content, duration));
    }
  } else if (ev.type == agui::kRunError) {
    const std::string message = ev.Text("message");
    if (provisional_artifact_started_) {
      provisional_artifact_started_ = false;
      out.push_back(
          newWorkArtifactEndEvent(message, MillisSince(provisional_artifact_start_at_.value_or(Clock::now()))));
    }
    for (const auto& [key, start] : artifact_tool_starts_)
      out.push_back(newWorkArtifactEndEvent(message, MillisSince(start)));
    artifact_tool_starts_.clear();
  } else if (ev.type == agui::kRunFinished && provisional_artifact_started_) {
    provisional_artifact_started_ = false;
    out.push_back(newWorkArtifactEndEvent("", MillisSince(provisional_artifact_start_at_.value_or(Clock::now()))));
  }
  return out;
}

// The wrapper holds the state of one run, so each run needs its own. Nothing here returns an
// error.
base::Result<std::unique_ptr<agui::Translator>> newWorkReasoning2ThinkingTranslator(
    const base::Context&, const agui::RunAgentInput& input, const agui::TranslatorOptions& options) {
  return std::unique_ptr<agui::Translator>(
      std::make_unique<workReasoning2ThinkingTranslator>(agui::NewTranslator(input.thread_id, input.run_id, options)));
}

}  // namespace brindell::service::work
