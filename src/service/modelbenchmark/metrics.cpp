/*
 * Turns a run's settings into chat requests, sends them and condenses the answers into the figures
 * of a case. Data moves in three stages: request plans, one CaseSample per exchange, then one
 * CaseResult for all samples. postChat repeats a failed exchange, each attempt logging into its
 * own folder, while streamed and whole answers share the same payload extractors and
 * applyMetricsToSample. For a case, applyPhaseSamplesToCase has to run before
 * enforceRequiredBenchmarkMetrics, which judges the averages it fills in. Zero means "not
 * reported" nearly throughout, so averages skip zero first-token times and fallbacks fill counts
 * that are still zero.
 */
#include "service/modelbenchmark/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"

namespace brindell::service::modelbenchmark {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExcerptBytes = 1000;
// 2 MiB. It bounds the memory that a stream without line breaks can take up in readStreamResult.
constexpr std::size_t kMaxLine = 2 << 20;

// The size is measured after trimming, so surrounding blanks do not use up the limit; the dots of
// a shortened text come on top of it.
std::string excerpt(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= kExcerptBytes) return std::string(t);
  return std::string(base::TruncateBytes(t, kExcerptBytes)) + "...";
}

std::int64_t intFromAny(const base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double f = std::trunc(v.get<double>());
    // Converting a double outside the range of int64 is undefined behaviour in C++, so values near
    // the limit of about 9.22e18, infinities and NaN become 0 before the cast.
    if (!std::isfinite(f) || std::fabs(f) >= 9.2e18) return 0;
    return static_cast<std::int64_t>(f);
  }
  return 0;
}

std::int64_t intAt(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? 0 : intFromAny(*it);
}

double floatAt(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? 0 : floatFromAny(*it);
}

// Writes data to path with mode 0600; failures are ignored, as log files never fail an exchange.
void writeLogFile(const fs::path& path, std::string_view data) { (void)base::WriteFileAtomic(path, data, 0600); }

// Opens a file for writing piece by piece while a stream arrives, emptying an old one first. The
// caller owns the returned handle and must close it; null means there is simply no copy.
std::FILE* createLogFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  // A failed fdopen does not take over the descriptor, so it has to be closed here or it would
  // leak.
  if (f == nullptr) ::close(fd);
  return f;
}

double mean(double sum, int n) { return n > 0 ? sum / n : 0; }

}  // namespace

// With WarmupCount 1 and RepeatCount 2 the plan is warmup 1, first 1, second 1, first 2, second 2.
// Counts of zero or less add nothing.
std::vector<benchmarkRequestPlan> buildBenchmarkRequestPlans(const std::string& model_name, const RunConfig& config) {
  const std::string prompt(base::TrimSpace(config.Request.UserPrompt));
  std::vector<benchmarkRequestPlan> plans;
  for (std::int64_t i = 1; i <= config.WarmupCount; ++i) {
    plans.push_back({i, "warmup", buildBenchmarkChatRequest(model_name, prompt, config)});
  }
  for (std::int64_t i = 1; i <= config.RepeatCount; ++i) {
    // One body serves both requests of a pair. They have to be identical, or the second could not
    // show what the server's prompt cache saves.
    base::Json body = buildBenchmarkChatRequest(model_name, prompt, config);
    plans.push_back({i, "first", body});
    plans.push_back({i, "second", body});
  }
  return plans;
}

base::Json buildBenchmarkChatRequest(const std::string& model_name, const std::string& prompt,
                                     const RunConfig& config) {
  const RequestConfig& r = config.Request;
  base::Json messages = base::Json::array();
  // A blank system prompt is left out rather than sent as an empty message; one with text is sent
  // untrimmed.
  if (!base::TrimSpace(r.SystemPrompt).empty()) {
    messages.push_back({{"role", "system"}, {"content", r.SystemPrompt}});
  }
  messages.push_back({{"role", "user"}, {"content", prompt}});
  base::Json body = {{"model", model_name},
                     {"messages", messages},
                     {"stream", r.Stream},
                     {"max_tokens", r.MaxTokens > 0 ? r.MaxTokens : 8192},
                     {"stream_options", {{"include_usage", true}}}};
  // Zero stands for "not set" in these settings, so such a value is left out of the body instead
  // of being sent as 0.
  if (r.Temperature > 0) body["temperature"] = r.Temperature;
  if (r.TopP > 0) body["top_p"] = r.TopP;
  if (r.RepeatPenalty > 0) body["repeat_penalty"] = r.RepeatPenalty;
  if (r.TopK > 0) body["top_k"] = r.TopK;
  if (!r.Stop.empty()) body["stop"] = r.Stop;
  return body;
}

// The shift is clamped at zero, so attempt 1 and anything below it give 2000 ms; attempt 3 would
// give 2000 << 2 = 8000 ms.
std::chrono::milliseconds benchmarkRetryBackoff(int attempt) {
  return std::chrono::milliseconds(2000LL << std::max(0, attempt - 1));
}

base::Status sleepBenchmarkRetryBackoff(const base::Context& ctx, std::chrono::milliseconds d) {
  // Without a wait the context is still asked, so a cancelled run stops even when a hook sets the
  // back-off to zero.
  if (d.count() <= 0) return ctx.Err();
  return base::SleepFor(ctx, d);
}

// Any error of the exchange leads to another attempt, including an HTTP status of 400 or above. A
// hooked exchange gets no log folder, so it leaves no attempt files.
ChatOutcome postChat(const base::Context& ctx, net::Client& client, const std::string& url, const base::Json& body,
                     bool stream, const fs::path& sample_dir, const ChatHooks& hooks) {
  ChatOutcome out;
  for (int n = 1; n <= 3; ++n) {
    if (hooks.exchange) {
      out = hooks.exchange(ctx, client, url, body, stream);
    } else {
      out = postBenchmarkChatWithLog(ctx, client, url, body, stream, benchmarkAttemptLogDir(sample_dir, n));
    }
    if (!out.error) {
      if (n > 1) out.sample.Attempts = n;
      return out;
    }
    out.sample.Attempts = n;
    if (n == 3) return out;
    // Ends the attempts with the context's error in place of the exchange's. The sample keeps the
    // message of the failed exchange if it has one. ErrCanceled covers a wait that failed while
    // the context itself reports no error.
    auto cancelled = [&]() {
      const base::Error err = ctx.Err() ? base::ErrCanceled() : ctx.Err().error();
      if (out.sample.Error.empty()) out.sample.Error = err.message();
      out.error = err;
      return out;
    };
    // Checked before the wait, so a run that was cancelled during the exchange does not ask for a
    // back-off.
    if (ctx.Done()) return cancelled();
    const auto wait = hooks.backoff ? hooks.backoff(n) : benchmarkRetryBackoff(n);
    if (!sleepBenchmarkRetryBackoff(ctx, wait)) return cancelled();
  }
  return out;
}

fs::path benchmarkAttemptLogDir(const fs::path& sample_dir, int attempt) {
  if (base::TrimSpace(sample_dir.string()).empty()) return {};
  return sample_dir / fmt::format("attempt_{:02d}", attempt);
}

void writeBenchmarkJSON(const fs::path& path, const base::OrderedJson& value) {
  if (base::TrimSpace(path.string()).empty()) return;
  if (!base::MakeDirs(path.parent_path(), 0755)) return;
  writeLogFile(path, base::EncodeJSONIndent(value));
}

namespace {

// One exchange; with a non-empty dir, its response files go there.
ChatOutcome exchangeOnce(const base::Context& ctx, net::Client& client, const std::string& url, const base::Json& body,
                     bool stream, const fs::path& dir) {
  ChatOutcome out;
  CaseSample& s = out.sample;
  // Marks the sample failed and returns it together with the error; fields set before the call,
  // such as times and HTTP status, stay in it.
  auto fail = [&](const base::Error& err) {
    s.Status = "failed";
    s.Error = err.message();
    out.error = err;
    return out;
  };
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = base::EncodeJSON(body);
  req.header.Set("Content-Type", "application/json");
  const base::Time sent = base::Time::Now();
  auto resp = client.Send(ctx, req);
  if (!resp) {
    s.StartedAt = sent;
    s.EndedAt = base::Time::Now();
    s.DurationMS = s.EndedAt.Sub(sent).count() / 1000000;
    return fail(resp.error());
  }
  net::ClientResponse& r = **resp;
  const int status = r.status;
  if (!dir.empty()) {
    base::OrderedJson headers = base::OrderedJson::object();
    // Values are collected in an array per name, so a header sent several times, such as
    // Set-Cookie, keeps them all.
    for (const auto& [name, value] : r.header.Entries()) headers[name].push_back(value);
    writeBenchmarkJSON(dir / "response_headers.json",
                       {{"status", fmt::format("{} {}", status, net::StatusText(status))},
                        {"code", status},
                        {"headers", headers}});
  }
  // An error status is read as a whole text even when a stream was asked for, because its body is
  // an error message and not a series of events.
  if (status < 400 && stream) {
    // If the copy cannot be opened, the pointer is null and the stream is read all the same.
    std::FILE* copy = dir.empty() ? nullptr : createLogFile(dir / "response_stream.sse");
    auto sample = readStreamResult(ctx, r.Body(), sent, copy);
    // Closed before the result is looked at, so the handle is released on the failure path as
    // well.
    if (copy != nullptr) std::fclose(copy);
    if (!sample) {
      s.StartedAt = sent;
      s.EndedAt = base::Time::Now();
      s.HTTPStatus = status;
      return fail(sample.error());
    }
    // Replaces the whole sample, so the HTTP status must be set after this line.
    s = std::move(*sample);
    s.HTTPStatus = status;
    return out;
  }
  auto text = r.ReadAll();
  s.StartedAt = sent;
  s.EndedAt = base::Time::Now();
  s.DurationMS = s.EndedAt.Sub(sent).count() / 1000000;
  s.HTTPStatus = status;
  if (status >= 400) {
    // An error body that could not be read counts as empty: the status already decides the
    // failure, and the read error would hide it.
    const std::string whole = text ? *text : std::string();
    if (!dir.empty()) writeLogFile(dir / "response_body.txt", whole);
    s.ResponseExcerpt = excerpt(whole);
    return fail(base::Error(fmt::format("benchmark request failed: {}", s.ResponseExcerpt)));
  }
  if (!dir.empty() && text) writeLogFile(dir / "response_body.json", *text);
  if (!text) return fail(text.error());
  s.Status = "succeeded";
  auto parsed = base::ParseJSON(*text);
  // A body that is not a JSON object still counts as a successful exchange; the sample then has an
  // excerpt but no tokens or timings.
  if (!parsed || !parsed->is_object()) {
    s.ResponseExcerpt = excerpt(*text);
    return out;
  }
  // The raw text is the fallback, so an answer without readable content still leaves an excerpt to
  // look at.
  s.ResponseExcerpt = excerpt(extractContentFromPayload(*parsed, *text));
  applyMetricsToSample(s, extractUsageFromPayload(*parsed), extractTimingsFromPayload(*parsed));
  return out;
}

}  // namespace

ChatOutcome postBenchmarkChatWithLog(const base::Context& ctx, net::Client& client, const std::string& url,
                                     const base::Json& body, bool stream, const fs::path& attempt_dir) {
  // A folder name of blanks counts as none. exchangeOnce tests just for an empty path, so it is
  // given an empty one here.
  if (base::TrimSpace(attempt_dir.string()).empty()) return exchangeOnce(ctx, client, url, body, stream, {});
  (void)base::MakeDirs(attempt_dir, 0755);
  // Written before the exchange, so the request is on disk even when the exchange fails or is cut
  // off.
  writeBenchmarkJSON(attempt_dir / "request.json", {{"url", url}, {"stream", stream}, {"body", body}});
  ChatOutcome out = exchangeOnce(ctx, client, url, body, stream, attempt_dir);
  writeBenchmarkJSON(attempt_dir / "sample.json", ToJSON(out.sample));
  if (out.error) writeLogFile(attempt_dir / "error.txt", out.error->message());
  return out;
}

// Reads blocks of up to 64 KiB and cuts them into lines, since a block can end in the middle of an
// event. Each "data:" line adds to the answer and may bring usage or timings; the sample is built
// once the body ends. A read error, a cancelled context or an error event yields an error and no
// sample. The caller keeps ownership of copy.
base::Result<CaseSample> readStreamResult(const base::Context& ctx, net::BodyReader& body, base::Time sent,
                                          std::FILE* copy) {
  if (sent.IsZero()) sent = base::Time::Now();
  std::string answer;
  base::Time first_token;
  UsageCounts usage;
  std::optional<LlamaCppTimings> timings;
  auto line_done = [&](std::string_view line) -> base::Status {
    if (ctx.Done()) return ctx.Err();
    line = base::TrimSpace(line);
    // Other stream fields, comments and the blank lines between events carry no data and are
    // skipped. Payloads that are not JSON objects are skipped below in the same way instead of
    // failing the stream.
    if (!base::HasPrefix(line, "data:")) return base::Ok();
    std::string_view payload = base::TrimSpace(line.substr(5));
    if (payload.empty() || payload == "[DONE]") return base::Ok();
    auto j = base::ParseJSON(payload);
    if (!j || !j->is_object()) return base::Ok();
    // llama-server ends a generation it gave up on with an error event and
    // then closes the stream normally; the sample must fail (and be tried
    // again) rather than pass without its metrics.
    if (auto err = j->find("error"); err != j->end() && !j->contains("choices")) {
      std::string message = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                                ? (*err)["message"].get<std::string>()
                                : err->dump();
      return base::Err("benchmark stream failed: {}", message);
    }
    std::string text = extractContentFromPayload(*j, "");
    // Set once, by the first event with text. Reasoning text counts too, while an opening event
    // with just a role, or one with nothing but whitespace, does not stop the first-token clock.
    if (!text.empty() && first_token.IsZero()) first_token = base::Time::Now();
    answer += text;
    // A later report replaces an earlier one instead of adding to it. Events without usage leave
    // the last one in place.
    if (UsageCounts u = extractUsageFromPayload(*j); u.present) usage = u;
    if (auto t = extractTimingsFromPayload(*j)) timings = t;
    return base::Ok();
  };
  std::string pending;
  std::string buf(64 << 10, '\0');
  for (;;) {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    // The copy gets the raw bytes before any parsing, so it also holds the event that makes the
    // reading fail.
    if (copy != nullptr) std::fwrite(buf.data(), 1, *n, copy);
    pending.append(buf.data(), *n);
    std::size_t start = 0;
    // Handles every complete line in the buffer; start ends up behind the last newline. Reads
    // "ab\nc" and "d\n" give the lines "ab" and "cd".
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto st = line_done(std::string_view(pending).substr(start, nl - start)); !st) {
        return tl::unexpected(st.error());
      }
    }
    // Drops the finished lines in one go after the loop. Erasing inside it would move the text
    // under the views and offsets in use.
    pending.erase(0, start);
    // What is left is a line without its end, so the limit applies to the unfinished rest and not
    // to the whole stream.
    if (pending.size() > kMaxLine) return base::Err("stream line too long");
  }
  // The body may end without a final newline; its last line still counts and can hold the usage or
  // an error event.
  if (!pending.empty()) {
    if (auto st = line_done(pending); !st) return tl::unexpected(st.error());
  }
  const base::Time end = base::Time::Now();
  CaseSample s;
  s.Index = 1;
  s.Status = "succeeded";
  s.StartedAt = sent;
  s.EndedAt = end;
  s.DurationMS = positiveMilliseconds(sent, end);
  if (!first_token.IsZero()) s.TTFTMS = positiveMilliseconds(sent, first_token);
  if (!base::TrimSpace(answer).empty()) s.ResponseExcerpt = excerpt(answer);
  applyMetricsToSample(s, usage, timings);
  return s;
}

std::int64_t positiveMilliseconds(const base::Time& a, const base::Time& b) {
  if (a.IsZero() || b.IsZero() || !(b > a)) return 0;
  const std::int64_t ms = b.Sub(a).count() / 1000000;
  // A real but shorter span is raised to 1, as 0 means unset to the callers: 0.4 ms gives 1, while
  // 2.9 ms gives 2.
  return ms == 0 ? 1 : ms;
}

UsageCounts extractUsageFromPayload(const base::Json& payload) {
  UsageCounts u;
  auto it = payload.find("usage");
  if (it == payload.end() || !it->is_object()) return u;
  // Set as soon as a usage object exists, even with all counts zero, so readStreamResult can tell
  // it from an event without usage.
  u.present = true;
  u.prompt = intAt(*it, "prompt_tokens");
  u.completion = intAt(*it, "completion_tokens");
  u.total = intAt(*it, "total_tokens");
  auto details = it->find("prompt_tokens_details");
  if (details != it->end() && details->is_object()) u.cached = intAt(*details, "cached_tokens");
  return u;
}

// Looks at the top level first and then inside usage, trying "timings" before "server_timings" in
// both. The first object found is taken as it is, even if it is empty; the places are not merged.
std::optional<LlamaCppTimings> extractTimingsFromPayload(const base::Json& payload) {
  for (const char* key : {"timings", "server_timings"}) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_object()) return parseLlamaCppTimings(*it);
  }
  auto usage = payload.find("usage");
  if (usage != payload.end() && usage->is_object()) {
    for (const char* key : {"timings", "server_timings"}) {
      auto it = usage->find(key);
      if (it != usage->end() && it->is_object()) return parseLlamaCppTimings(*it);
    }
  }
  return std::nullopt;
}

// Missing fields become 0. Token counts fall back to the usage-style names, and a rate that is not
// reported is worked out from count and time: 200 tokens in 500 ms give 200 / 0.5 = 400 per
// second. Both must be positive, which also rules out a division by zero.
LlamaCppTimings parseLlamaCppTimings(const base::Json& j) {
  LlamaCppTimings t;
  t.CacheN = intAt(j, "cache_n");
  t.PromptN = intAt(j, "prompt_n");
  if (t.PromptN == 0) t.PromptN = intAt(j, "prompt_tokens");
  t.PromptMS = floatAt(j, "prompt_ms");
  t.PromptPerTokenMS = floatAt(j, "prompt_per_token_ms");
  t.PromptPerSecond = floatAt(j, "prompt_per_second");
  if (t.PromptPerSecond == 0 && t.PromptN > 0 && t.PromptMS > 0) {
    t.PromptPerSecond = static_cast<double>(t.PromptN) / (t.PromptMS / 1000);
  }
  t.PredictedN = intAt(j, "predicted_n");
  if (t.PredictedN == 0) t.PredictedN = intAt(j, "completion_tokens");
  t.PredictedMS = floatAt(j, "predicted_ms");
  t.PredictedPerTokenMS = floatAt(j, "predicted_per_token_ms");
  t.PredictedPerSecond = floatAt(j, "predicted_per_second");
  if (t.PredictedPerSecond == 0 && t.PredictedN > 0 && t.PredictedMS > 0) {
    t.PredictedPerSecond = static_cast<double>(t.PredictedN) / (t.PredictedMS / 1000);
  }
  return t;
}

// Joins the text of all choices in order. Whole answers carry it in "message" and streamed ones in
// "delta", so one function serves both. The joined text is trimmed, and the fallback is returned
// when nothing remains.
std::string extractContentFromPayload(const base::Json& payload, const std::string& fallback) {
  std::string text;
  auto choices = payload.find("choices");
  if (choices != payload.end() && choices->is_array()) {
    for (const auto& c : *choices) {
      if (!c.is_object()) continue;
      auto take = [&](const char* outer, const char* inner) {
        auto o = c.find(outer);
        if (o == c.end() || !o->is_object()) return;
        auto v = o->find(inner);
        if (v != o->end() && v->is_string()) text += v->get<std::string>();
      };
      take("message", "content");
      take("delta", "content");
      take("delta", "reasoning_content");
      take("delta", "reason_content");
    }
  }
  std::string trimmed(base::TrimSpace(text));
  return trimmed.empty() ? fallback : trimmed;
}

double floatFromAny(const base::Json& v) {
  if (v.is_number()) return v.get<double>();
  return 0;
}

// Usage counts are applied first and win over the timings' token counts, which fill in just what
// is still 0. Zero counts do not overwrite what the sample already holds.
void applyMetricsToSample(CaseSample& s, const UsageCounts& u, const std::optional<LlamaCppTimings>& timings) {
  if (u.prompt > 0) s.InputTokens = u.prompt;
  if (u.completion > 0) s.OutputTokens = u.completion;
  if (u.total > 0) s.TotalTokens = u.total;
  if (u.cached > 0) s.CachedTokens = u.cached;
  if (timings) {
    s.Timings = timings;
    // Usage and timings can both report cached tokens; the larger one is kept, so a source that
    // reports 0 does not erase the other.
    s.CachedTokens = std::max(s.CachedTokens, timings->CacheN);
    s.PromptMS = timings->PromptMS;
    s.PromptPerTokenMS = timings->PromptPerTokenMS;
    s.PredictedMS = timings->PredictedMS;
    s.PredictedPerTokenMS = timings->PredictedPerTokenMS;
    s.PromptTokensTPS = timings->PromptPerSecond;
    s.OutputTokensTPS = timings->PredictedPerSecond;
    if (s.InputTokens == 0) s.InputTokens = timings->PromptN;
    if (s.OutputTokens == 0) s.OutputTokens = timings->PredictedN;
  }
  // Without a reported rate, the time after the first token is used: 100 tokens with a duration of
  // 2500 ms and a first token at 500 ms give 100 / 2.0 = 50 per second. The comparison keeps the
  // divisor above zero.
  if (s.OutputTokensTPS == 0 && s.OutputTokens > 0 && s.TTFTMS < s.DurationMS) {
    s.OutputTokensTPS = static_cast<double>(s.OutputTokens) / (static_cast<double>(s.DurationMS - s.TTFTMS) / 1000);
  }
  if (s.TotalTokens == 0 && (s.InputTokens > 0 || s.OutputTokens > 0)) s.TotalTokens = s.InputTokens + s.OutputTokens;
}

namespace {

// Picks the samples that stand for the case. Samples without a phase are used when there is no
// "first" one; warm-ups and "second" samples are left out in both cases, so the result can be
// empty.
std::vector<CaseSample> primarySamples(const std::vector<CaseSample>& samples) {
  std::vector<CaseSample> out;
  for (const auto& s : samples) {
    if (s.Phase == "first") out.push_back(s);
  }
  if (!out.empty()) return out;
  for (const auto& s : samples) {
    if (s.Phase.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace

// Token counts are summed over the samples, while times and rates are averaged over those with
// timings. The sums are added to what the case already holds, so a second call on the same case
// would count the tokens twice.
void applySamplesToCase(CaseResult& c, const std::vector<CaseSample>& samples) {
  double prompt_ms = 0, prompt_per_token = 0, prompt_tps = 0, predicted_ms = 0, predicted_per_token = 0, out_tps = 0;
  int timed = 0;
  for (const auto& s : samples) {
    c.InputTokens += s.InputTokens;
    c.OutputTokens += s.OutputTokens;
    c.TotalTokens += s.TotalTokens;
    c.CachedTokens += s.CachedTokens;
    if (c.ResponseExcerpt.empty()) c.ResponseExcerpt = s.ResponseExcerpt;
    if (!s.Timings) continue;
    timed++;
    // The case keeps the raw timings of the last timed sample, but the first excerpt that is not
    // empty.
    c.Timings = s.Timings;
    prompt_ms += s.PromptMS;
    prompt_per_token += s.PromptPerTokenMS;
    prompt_tps += s.PromptTokensTPS;
    predicted_ms += s.PredictedMS;
    predicted_per_token += s.PredictedPerTokenMS;
    out_tps += s.OutputTokensTPS;
  }
  // With no timed sample the times and rates of the case stay as they were instead of being set to
  // 0.
  if (timed == 0) return;
  c.PromptMS = mean(prompt_ms, timed);
  c.PromptPerTokenMS = mean(prompt_per_token, timed);
  c.PromptTokensTPS = mean(prompt_tps, timed);
  c.PredictedMS = mean(predicted_ms, timed);
  c.PredictedPerTokenMS = mean(predicted_per_token, timed);
  c.PredictedTokensTPS = mean(out_tps, timed);
  c.OutputTokensTPS = c.PredictedTokensTPS;
}

void applyPhaseSamplesToCase(CaseResult& c, const std::vector<CaseSample>& samples) {
  const std::vector<CaseSample> primary = primarySamples(samples);
  std::vector<CaseSample> second;
  for (const auto& s : samples) {
    if (s.Phase == "second") second.push_back(s);
  }
  applySamplesToCase(c, primary);
  double ttft = 0;
  int n_ttft = 0;
  double dur = 0;
  for (const auto& s : primary) {
    // A first-token time of 0 means none was measured, so it counts neither in the sum nor in the
    // divisor: 100, 0 and 300 average to 200.
    if (s.TTFTMS > 0) ttft += static_cast<double>(s.TTFTMS), n_ttft++;
    dur += static_cast<double>(s.DurationMS);
  }
  c.TTFTMSAvg = mean(ttft, n_ttft);
  c.TTFTMSP95 = percentileTTFT(primary, 0.95);
  // A duration set earlier is kept; the average of the samples fills in just for a missing one.
  if (c.DurationMS == 0 && !primary.empty()) c.DurationMS = static_cast<std::int64_t>(dur / primary.size());
  if (!primary.empty()) c.HTTPStatus = primary.front().HTTPStatus;
  // Must come after applySamplesToCase, since the speed-up compares the second requests with the
  // PromptMS set there.
  applySecondSamplesToCase(c, second);
}

// Averages the repeated requests into the Second fields. Durations and cached tokens are divided
// by all samples, first-token times by those that have one, and prompt figures by those with
// timings.
void applySecondSamplesToCase(CaseResult& c, const std::vector<CaseSample>& samples) {
  if (samples.empty()) return;
  double dur = 0, cached = 0, ttft = 0, prompt_ms = 0, per_token = 0, tps = 0;
  int n_ttft = 0, timed = 0;
  for (const auto& s : samples) {
    dur += static_cast<double>(s.DurationMS);
    cached += static_cast<double>(s.CachedTokens);
    if (s.TTFTMS > 0) ttft += static_cast<double>(s.TTFTMS), n_ttft++;
    if (!s.Timings) continue;
    timed++;
    prompt_ms += s.PromptMS;
    per_token += s.PromptPerTokenMS;
    tps += s.PromptTokensTPS;
  }
  const double n = static_cast<double>(samples.size());
  // The cast cuts the fraction off, so durations of 100 and 101 ms give 100.
  c.SecondDurationMS = static_cast<std::int64_t>(dur / n);
  c.SecondCachedTokens = static_cast<std::int64_t>(cached / n);
  if (n_ttft > 0) c.SecondTTFTMSAvg = ttft / n_ttft;
  if (timed > 0) {
    c.SecondPromptMS = prompt_ms / timed;
    c.SecondPromptPerTokenMS = per_token / timed;
    c.SecondPromptTokensTPS = tps / timed;
  }
  // Both times must be known, or the ratio would divide by zero. 400 ms for the first and 100 ms
  // for the second prompt give a ratio of 4 and 300 ms saved; a slower second prompt gives a ratio
  // below 1 and a negative saving.
  if (c.PromptMS > 0 && c.SecondPromptMS > 0) {
    c.PrefillSpeedupRatio = c.PromptMS / c.SecondPromptMS;
    c.PrefillMSSaved = c.PromptMS - c.SecondPromptMS;
  }
}

double percentileTTFT(const std::vector<CaseSample>& samples, double p) {
  std::vector<double> values;
  for (const auto& s : samples) {
    if (s.TTFTMS > 0) values.push_back(static_cast<double>(s.TTFTMS));
  }
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Takes a measured value at the position rounded down, without interpolation. Ten values and p =
  // 0.95 give 9 × 0.95 = 8.55, hence index 8, the ninth smallest; with two values it is the
  // smaller one.
  auto pos = static_cast<std::size_t>(std::floor(static_cast<double>(values.size() - 1) * p));
  return values[std::min(pos, values.size() - 1)];
}

std::int64_t benchmarkPromptLengthTokens(const CaseResult& c) {
  std::int64_t sum = 0, n = 0;
  for (const auto& s : primarySamples(c.Samples)) {
    if (s.InputTokens > 0) sum += s.InputTokens, n++;
  }
  if (n == 0) return c.InputTokens;
  // Adding half the divisor rounds in whole numbers: counts of 10 and 11 give (21 + 1) / 2 = 11.
  return (sum + n / 2) / n;
}

// Returns the names of the metrics that are zero or below, in a fixed order that also shows in the
// error text.
std::vector<std::string> missingRequiredBenchmarkMetrics(const CaseResult& c) {
  std::vector<std::string> out;
  if (c.Case.ContextSize <= 0) out.push_back("ctx_size");
  if (benchmarkPromptLengthTokens(c) <= 0) out.push_back("prompt_length_tokens");
  if (c.TTFTMSAvg <= 0) out.push_back("ttft_ms_avg");
  // Either rate will do, the predicted one first.
  const double decode = c.PredictedTokensTPS > 0 ? c.PredictedTokensTPS : c.OutputTokensTPS;
  if (decode <= 0) out.push_back("decode_tps");
  return out;
}

void enforceRequiredBenchmarkMetrics(CaseResult& c) {
  // Cases that failed or were stopped keep their own status and error. It also makes a second call
  // harmless, as the first one has already changed the status.
  if (c.Status != kRunSucceeded) return;
  const auto missing = missingRequiredBenchmarkMetrics(c);
  if (missing.empty()) return;
  c.Status = std::string(kRunFailed);
  const std::string message = "missing required benchmark metrics: " + base::Join(missing, ", ");
  const std::string current(base::TrimSpace(c.Error));
  if (current.empty()) {
    c.Error = message;
  } else if (c.Error.find(message) == std::string::npos) {
    c.Error = current + "; " + message;
  }
}

}  // namespace brindell::service::modelbenchmark
