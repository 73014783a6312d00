/*
 * Writes meeting notes one section at a time, emitting the title and headings itself and streaming
 * each body from the chat client. SummarizeIncremental checks and prepares the input, then sends
 * one request per section through streamChatMessages. There readSummaryStream cuts the answer into
 * lines and meetingSummaryStreamDelta takes the text out of each payload, which travels back
 * through callbacks to on_delta. Sections run strictly in order, since the deltas joined together
 * are the document. The first failure ends the run, and deltas already sent are not taken back.
 */
#include "service/meeting/notes/notes_summarizer.h"

#include <nlohmann/json.hpp>

#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/http.h"
#include "service/meeting/notes/notes_prompt.h"
#include "service/meeting/notes/notes_transcript.h"
#include "service/meeting/store/errors.h"

namespace brindell::service::meeting {
namespace {

base::Status fail(const MeetingError& e) { return tl::unexpected(e.ToError()); }

base::Status streamFailed(const std::string& model, const base::Error& cause) {
  return fail(newMeetingErrorWithCause(kMeetingSummaryStreamFailed, "failed to read meeting summary stream", cause,
                                       {{"model_name", model}}));
}

// Reads the answer's lines, handing each "data:" payload on. Lines may grow
// from the first buffer up to the longest a stream line may be.
base::Status readSummaryStream(const base::Context& ctx, ChatStreamReader& stream, const std::string& model,
                               const std::function<void(const std::string&)>& on_chunk) {
  std::string pending;
  pending.reserve(kMeetingSummaryStreamInitialLine);
  std::string chunk(kMeetingSummaryStreamInitialLine, '\0');
  // true: "[DONE]" was read and the section is complete.
  auto handle = [&](std::string_view line) -> base::Result<bool> {
    // Checked for each line, so lines that were already buffered when the context ended don't
    // reach on_chunk.
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    std::string_view t = base::TrimSpace(line);
    // Blank separator lines and other stream fields are skipped without ending the section.
    if (!base::HasPrefix(t, "data:")) return false;
    // Five is the length of "data:". The trim makes the space after it optional.
    std::string_view payload = base::TrimSpace(t.substr(5));
    if (payload == "[DONE]") return true;
    std::string text = meetingSummaryStreamDelta(payload);
    if (!text.empty()) {
      on_chunk(text);
    } else if (auto err = meetingSummaryStreamError(payload)) {
      // The engine gave up mid-answer: what came so far is no section.
      return tl::unexpected(streamFailed(model, *err).error());
    }
    return false;
  };
  bool ended = false;
  while (!ended) {
    auto n = stream.Read(chunk.data(), chunk.size());
    if (!n) return streamFailed(model, n.error());
    // Zero bytes mean the end of the stream. The rest of the pass then appends and finds nothing,
    // and a leftover line is handled after the loop.
    if (*n == 0) ended = true;
    // What is pending holds no line feed: only the new bytes are searched.
    const std::size_t scan_from = pending.size();
    pending.append(chunk.data(), *n);
    std::size_t start = 0;
    // With "data: a" pending and " b\ndata: c\n" read, the first search starts at 7 and finds the
    // line feed at 9; the next starts at 10 and finds the one at 17.
    for (std::size_t lf = pending.find('\n', scan_from); lf != std::string::npos; lf = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMeetingSummaryStreamMaxLine) {
        return streamFailed(model, base::Error("meeting summary stream line is longer than 1 MiB"));
      }
      auto done = handle(line);
      if (!done) return tl::unexpected(done.error());
      // Whatever follows "[DONE]" in the buffer or the stream is left unread.
      if (*done) return base::Ok();
      start = lf + 1;
    }
    // Erasing once per read, after the lines are handled, keeps the views into pending valid while
    // in use. It also leaves only an unfinished line, which the scan_from shortcut relies on.
    pending.erase(0, start);
    // An unfinished line is limited too; otherwise a stream without line feeds would grow pending
    // without end.
    if (pending.size() > kMeetingSummaryStreamMaxLine) {
      return streamFailed(model, base::Error("meeting summary stream line is longer than 1 MiB"));
    }
  }
  // The last line may come without its line feed; a stream without "[DONE]"
  // still ends its section.
  if (!pending.empty()) {
    auto done = handle(pending);
    if (!done) return tl::unexpected(done.error());
  }
  return base::Ok();
}

}  // namespace

std::shared_ptr<OpenAIIncrementalSummarizer> NewOpenAIIncrementalSummarizer(std::shared_ptr<ChatStreamClient> client) {
  return std::make_shared<OpenAIIncrementalSummarizer>(std::move(client));
}

std::int64_t meetingSummaryTranscriptBudget(std::int64_t context_size) {
  // Zero or a negative size counts as unknown and takes the default context.
  const std::int64_t context = context_size > 0 ? context_size : kMeetingSummaryDefaultContext;
  // Two thirds, rounded down: a context of 8192 gives 5461, unless the minimum is larger.
  // Multiplying before dividing keeps the rounding loss below one.
  return std::max(context * 2 / 3, kMeetingSummaryMinTranscriptBudget);
}

base::Status OpenAIIncrementalSummarizer::SummarizeIncremental(const base::Context& ctx, SummaryInput input,
                                                               SummaryCallback on_delta) {
  // This and the two checks below come before the first emit, so a run refused here sends no
  // deltas.
  if (!client_)
    return fail(MeetingError(std::string(kMeetingSummaryRequestFailed), "meeting summary client is unavailable"));
  const std::string model = base::TrimmedCopy(input.Settings.SummaryModelName);
  if (model.empty()) {
    return fail(newMeetingModelErrorWithCause(kMeetingModelNotConfigured, kMeetingRoleSummary, "", "", std::nullopt));
  }
  if (base::IsBlank(input.TranscriptText)) {
    return fail(MeetingError(std::string(kMeetingSummaryTranscriptEmpty), "meeting transcript is empty",
                             {{"meeting_id", input.MeetingID}}));
  }
  input.Locale = normalizeMeetingSummaryLocale(input.Locale);
  const bool english = isMeetingSummaryEnglish(input.Locale);
  input.OutputLanguage = english ? "English" : "Chinese";
  // One above the current notes; all deltas of this run carry the same number.
  const std::int64_t version = input.CurrentSummary.Version + 1;
  // This must precede buildMeetingSummarySharedPrompt, which copies the transcript into the prompt
  // that goes out with each section.
  input.TranscriptText = condenseMeetingTranscriptForPrompt(
      input.TranscriptText, meetingSummaryTranscriptBudget(input.ContextSize), input.Note);

  const auto sections = meetingSummarySections(input.Locale);
  const std::string shared = buildMeetingSummarySharedPrompt(input);
  const meetingChatMessage system{"system", meetingSummarySystemText(input.Locale)};
  auto emit = [&](std::string text) {
    // Without a callback the streams are still read and their errors still returned.
    if (text.empty() || !on_delta) return;
    on_delta(SummaryDelta{input.MeetingID, input.GenerationID, std::move(text), version});
  };

  emit(std::string(meetingSummaryTitle(input.Locale)) + "\n\n");
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const meetingSummarySection& section = sections[i];
    // Checked before the heading goes out, so a run that has been cancelled doesn't start another
    // section.
    if (ctx.Done()) return ctx.Err();
    emit("## " + section.Heading + "\n");
    const std::vector<meetingChatMessage> messages = {
        system,
        {"user",
         shared + "\n\n" +
             buildMeetingSummarySectionInstruction(input.Locale, section.Key, section.Heading, section.Fallback)},
    };
    bool wrote = false;
    base::Status streamed = streamChatMessages(ctx, *client_, model, messages, [&](const std::string& text) {
      // White space is passed on but doesn't count as an answer: a body of only "\n" is still
      // followed by the fallback.
      if (!base::IsBlank(text)) wrote = true;
      emit(text);
    });
    if (!streamed) return streamed;
    if (!wrote) emit(section.Fallback);
    // A blank line separates two sections, and the last one ends with a single line feed.
    emit(i + 1 < sections.size() ? "\n\n" : "\n");
  }
  return base::Ok();
}

base::Status streamChatMessages(const base::Context& ctx, ChatStreamClient& client, const std::string& model,
                                const std::vector<meetingChatMessage>& messages,
                                const std::function<void(const std::string&)>& on_chunk) {
  std::string body;
  try {
    base::OrderedJson request;
    request["model"] = base::TrimmedCopy(model);
    request["stream"] = true;
    request["max_tokens"] = kMeetingSummaryMaxTokens;
    request["messages"] = base::OrderedJson::array();
    for (const auto& m : messages) request["messages"].push_back({{"role", m.Role}, {"content", m.Content}});
    // A transcript with a broken character still makes a request.
    body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(newMeetingErrorWithCause(kMeetingSummaryRequestFailed, "failed to prepare meeting summary request",
                                         base::Error(e.what()), {{"model_name", model}}));
  }

  ChatStreamResponse response = client.OpenAIChatStream(ctx, std::move(body));
  if (response.Status != 200 || !response.Stream) {
    // A response with another status may still carry a stream, which is closed here because it
    // won't be read.
    if (response.Stream) (void)response.Stream->Close();
    std::string cause = base::TrimmedCopy(response.ErrorBody);
    // The status text serves only when the error body is blank, so the engine's own words win.
    if (cause.empty()) cause = std::string(net::StatusText(response.Status));
    return fail(newMeetingErrorWithCause(kMeetingSummaryRequestFailed, "meeting summary model request failed",
                                         base::Error(cause), {{"model_name", model}, {"status", response.Status}}));
  }
  // The result is held until the stream is closed, so closing happens on success and failure alike
  // and can't replace the read error.
  base::Status read = readSummaryStream(ctx, *response.Stream, model, on_chunk);
  (void)response.Stream->Close();
  return read;
}

std::optional<base::Error> meetingSummaryStreamError(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto err = parsed->find("error");
  // A missing or null "error" both mean that the payload reports no failure.
  if (err == parsed->end() || err->is_null()) return std::nullopt;
  if (err->is_string()) return base::Error(err->get<std::string>());
  if (err->is_object()) {
    auto message = err->find("message");
    if (message != err->end() && message->is_string()) return base::Error(message->get<std::string>());
  }
  // An error of another shape is kept whole as JSON: {"error":{"code":500}} gives the message
  // {"code":500}.
  return base::Error(err->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Returns an empty string for any payload without text, malformed JSON included. The reader then
// looks for an error in the same payload and otherwise goes on to the next line.
std::string meetingSummaryStreamDelta(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);  // the model's stream: depth and size capped
  if (!parsed || !parsed->is_object()) return "";
  const base::Json& event = *parsed;
  auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return "";
  const base::Json& choice = (*choices)[0];
  // A non-empty "text" wins over "delta"; an empty one falls through, so text in the delta isn't
  // lost.
  if (auto text = choice.find("text");
      text != choice.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
    return text->get<std::string>();
  }
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return "";
  auto content = delta->find("content");
  if (content == delta->end()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return "";
  std::string out;
  // Content may also be a list of parts. Those without a string "text" are skipped:
  // [{"text":"a"},{"type":"x"},{"text":"b"}] gives "ab".
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace brindell::service::meeting
