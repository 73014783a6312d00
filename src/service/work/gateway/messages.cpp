/*
 * Converts a request in two passes: normalizeUserMessage has the content parts checked, downloaded
 * and stored one after another, then hands them to rewriteAudioMessage, which needs the clips'
 * bytes in memory. Two texts come out: the content for the model and an inbound text for the
 * gateway's own checks, which differ where parts or transcripts are involved. The first bad part
 * ends the request with an error, whereas a failed transcription leaves its clip as audio. The
 * methods are const and keep no state between calls; the upload scope is worked out once per
 * request and passed down to where files are saved.
 */
#include "service/work/gateway/messages.h"

#include <optional>

#include "base/text/text.h"
#include "net/http/static.h"
#include "service/work/conversationscope/scope.h"
#include "service/work/debugrecorder/recorder.h"

namespace brindell::service::work::gateway {

namespace model = agent::model;

namespace {

std::string trimmed(std::string_view s) { return base::TrimmedCopy(s); }

// The type of the name's last extension, without parameters; empty when unknown.
std::string inferMimeTypeFromName(std::string_view name) {
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a folder, so "v1.2/readme" has no
  // extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string type = net::MimeTypeByName(base::ToLowerASCII(name.substr(dot)));
  // Without a semicolon, find gives npos and substr keeps the whole type; "text/plain;
  // charset=utf-8" becomes "text/plain".
  return trimmed(std::string_view(type).substr(0, type.find(';')));
}

// Cuts parameters but keeps the letter case. A blank format gives an empty string, which
// normalizeFile takes as the signal to try its next source for the type.
std::string normalizeContentType(std::string_view format) {
  return trimmed(format.substr(0, format.find(';')));
}

// The name's extension is tried before the content type, so a clip called "clip.WAV" and served as
// application/octet-stream still gives "wav". An extension other than these two falls through to
// the content type, and an empty result becomes "missing audio format" in normalizeAudio.
std::string inferAudioFormat(const fetched& f) {
  std::string_view name = f.Filename;
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = base::ToLowerASCII(name.substr(dot));
    if (ext == ".mp3") return "mp3";
    if (ext == ".wav") return "wav";
  }
  if (f.ContentType == "audio/mp3" || f.ContentType == "audio/mpeg") return "mp3";
  if (f.ContentType == "audio/wav" || f.ContentType == "audio/x-wav") return "wav";
  return "";
}

// The comparison is exact: a request that says "MP3" is refused, while inferAudioFormat gives
// lower-case names.
bool isSupportedAudioFormat(std::string_view format) { return format == "mp3" || format == "wav"; }

// A reference to a file on this machine: the gateway's senders are outside
// it and must not make the agent read local files in their name.
bool isLocalFileReference(std::string_view ref) {
  ref = base::TrimSpace(ref);
  // Eight characters are enough for the longest prefix tested below, so a long data URL is not
  // lowered in full.
  std::string lower = base::ToLowerASCII(ref.substr(0, 8));
  if (base::HasPrefix(lower, "host://") || base::HasPrefix(lower, "file:")) return true;
  if (!ref.empty() && (ref.front() == '/' || ref.front() == '\\')) return true;
  // A drive letter counts only with a separator behind the colon, as in "C:/x" or "C:\x".
  return ref.size() >= 3 && ((ref[0] >= 'a' && ref[0] <= 'z') || (ref[0] >= 'A' && ref[0] <= 'Z')) && ref[1] == ':' && (ref[2] == '\\' || ref[2] == '/');
}

base::Error errLocalFile() { return base::Error("local file references are not accepted"); }

// A single transcript gets a heading without a number. With several, the number is the position in
// the list, so a blank entry is skipped but still uses up its number: the first and third of three
// come out as 1 and 3.
std::string formatAudioTranscriptText(const std::vector<std::string>& transcripts) {
  if (transcripts.size() == 1) return trimmed("Audio transcript:\n" + transcripts[0]);
  std::string out;
  for (std::size_t i = 0; i < transcripts.size(); ++i) {
    if (base::IsBlank(transcripts[i])) continue;
    if (!out.empty()) out += "\n\n";
    out += fmt::format("Audio transcript {}:\n{}", i + 1, transcripts[i]);
  }
  return out;
}

}  // namespace

base::Result<std::string> DefaultSessionID(const InboundMessage& in) {
  std::string channel = trimmed(in.Channel);
  if (channel.empty()) channel = "http";
  std::string from = trimmed(in.From);
  std::string thread = trimmed(in.Thread);
  // The thread is tested before the sender, so a threaded message needs no From; a direct one
  // without it is an error.
  if (!thread.empty()) return channel + ":thread:" + thread;
  if (from.empty()) return base::Err("gateway: missing from for dm session id");
  return channel + ":dm:" + from;
}

InboundMessage inboundFromRequest(std::string_view text, const gwproto::MessageRequest& req) {
  InboundMessage in{.Channel = trimmed(req.Channel),
                    .From = trimmed(req.From),
                    .To = trimmed(req.To),
                    .Thread = trimmed(req.Thread),
                    .MessageID = trimmed(req.MessageID),
                    .Text = trimmed(text)};
  if (in.Channel.empty()) in.Channel = "http";
  return in;
}

std::string joinText(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  // With one side empty no line break is added, so nested calls leave no stray blank lines.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}\n{}", a, b);
}

std::string locationText(const gwproto::LocationPart& l) {
  // The outer trim matters when the name is blank: it removes the line break that would otherwise
  // stand before "latitude=".
  return trimmed(fmt::format("{}\nlatitude={}\nlongitude={}", base::TrimSpace(l.Name), base::FormatFloat(l.Latitude),
                             base::FormatFloat(l.Longitude)));
}

uploads::Scope uploadScopeFromRequest(const gwproto::MessageRequest& req) {
  uploads::Scope scope;
  scope.Channel = trimmed(req.Channel);
  if (scope.Channel.empty()) scope.Channel = "http";
  // The storage owner is chosen in steps: UserID, else From, and then whatever
  // ResolveStorageUserID finds in the extensions replaces either of them.
  std::string user = trimmed(req.UserID);
  if (user.empty()) user = trimmed(req.From);
  auto [storage, st] = conversationscope::ResolveStorageUserID(req.Extensions, user);
  scope.UserID = st ? storage : user;
  scope.SessionID = trimmed(req.SessionID);
  if (scope.SessionID.empty()) {
    // The derived id uses channel, thread and From, not UserID or the storage user. If it cannot
    // be built, the session stays empty and the request goes on.
    if (auto id = DefaultSessionID(inboundFromRequest("", req))) scope.SessionID = *id;
  }
  return scope;
}

base::Result<normalizedMessage> messageNormalizer::normalizeUserMessage(const base::Context& ctx,
                                                                        const gwproto::MessageRequest& req) const {
  const std::string text = trimmed(req.Text);
  const uploads::Scope scope = uploadScopeFromRequest(req);
  auto converted = normalizeContentParts(ctx, req.ContentParts, scope);
  if (!converted) return tl::unexpected(converted.error());
  // These names refer into converted, so the move below empties the vector held there; parts must
  // not be read after it.
  auto& [parts, partText] = *converted;
  rewrittenAudio audio = rewriteAudioMessage(ctx, base::TrimSpace(req.Channel), text, std::move(parts));

  normalizedMessage out;
  // The inbound text includes the text of text, link and location parts. The model's content
  // leaves it out, because those parts already travel in content_parts and would be read twice.
  out.inboundText = joinText(joinText(audio.text, partText), audio.inboundTranscripts);
  std::string content = joinText(audio.text, audio.transcriptBlock);
  // Checked after the audio rewrite, when a transcript may have become the text. Empty content is
  // accepted as long as a part remains, such as a lone image.
  if (content.empty() && audio.parts.empty()) return base::Err("missing text");
  out.message = model::Message::User(std::move(content));
  out.message.content_parts = std::move(audio.parts);
  return out;
}

base::Result<std::pair<std::vector<model::ContentPart>, std::string>> messageNormalizer::normalizeContentParts(
    const base::Context& ctx, const std::vector<gwproto::ContentPart>& parts, const uploads::Scope& scope) const {
  std::vector<model::ContentPart> out;
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto r = normalizeContentPart(ctx, parts[i], scope);
    // Stops at the first bad part and names its zero-based index, so an error in the second part
    // starts with "content_parts[1]: ".
    if (!r) return base::WrapErr(r.error(), "content_parts[{}]: {}", i);
    if (!r->text.empty()) text = text.empty() ? r->text : text + "\n" + r->text;
    out.push_back(std::move(r->part));
  }
  return std::pair{std::move(out), std::move(text)};
}

base::Result<messageNormalizer::partResult> messageNormalizer::normalizeContentPart(
    const base::Context& ctx, const gwproto::ContentPart& p, const uploads::Scope& scope) const {
  // A part of exactly the limit passes; one byte more is refused. The inline data is measured
  // before its source is chosen, so oversized data fails even when an address is given beside it.
  const auto tooLarge = [this](const std::string& data) { return static_cast<std::int64_t>(data.size()) > partLimit(); };
  const std::string& type = p.Type;
  // Types are compared exactly, so "Text" ends up as unsupported. The text, link and location
  // branches also fill the result's text, which feeds the inbound text.
  if (type == gwproto::kPartText) {
    if (!p.Text) return base::Err("missing text");
    std::string t = trimmed(*p.Text);
    if (t.empty()) return base::Err("empty text");
    return partResult{model::ContentPart::Text(t), t};
  }
  if (type == gwproto::kPartImage) {
    if (p.Image && tooLarge(p.Image->Data)) return base::Err("content part too large");
    if (!p.Image) return base::Err("missing image");
    const gwproto::ImagePart& im = *p.Image;
    std::string detail = trimmed(im.Detail);
    if (detail.empty()) detail = "auto";
    // An address wins over inline data. It is passed on for the model to use and not downloaded
    // here, unlike those of audio and files.
    if (std::string url = trimmed(im.URL); !url.empty()) {
      if (isLocalFileReference(url)) return tl::unexpected(errLocalFile());
      // The lowered copy serves the scheme test alone; the part keeps the address as sent, since
      // paths can depend on case.
      std::string lower = base::ToLowerASCII(url);
      if (!base::HasPrefix(lower, "http://") && !base::HasPrefix(lower, "https://") && !base::HasPrefix(lower, "data:")) {
        return base::Err("unsupported image url scheme");
      }
      return partResult{model::ContentPart::OfImage({.url = url, .detail = detail}), ""};
    }
    if (!im.Data.empty()) {
      std::string format = trimmed(im.Format);
      if (format.empty()) return base::Err("missing image format");
      return partResult{model::ContentPart::OfImage({.data = im.Data, .detail = detail, .format = format}), ""};
    }
    return base::Err("missing image url or data");
  }
  if (type == gwproto::kPartAudio || type == gwproto::kPartVoice) {
    if (p.Audio && tooLarge(p.Audio->Data)) return base::Err("content part too large");
    if (!p.Audio) return base::Err("missing audio");
    auto a = normalizeAudio(ctx, *p.Audio);
    if (!a) return tl::unexpected(a.error());
    return partResult{std::move(*a), ""};
  }
  // Video uses the file record and takes the same path as a file, so it reaches the model as a
  // file part.
  if (type == gwproto::kPartFile || type == gwproto::kPartVideo) {
    if (p.File && tooLarge(p.File->Data)) return base::Err("content part too large");
    if (!p.File) return base::Err("missing file");
    auto f = normalizeFile(ctx, *p.File, scope);
    if (!f) return tl::unexpected(f.error());
    return partResult{std::move(*f), ""};
  }
  if (type == gwproto::kPartLink) {
    if (!p.Link) return base::Err("missing link");
    std::string url = trimmed(p.Link->URL);
    if (url.empty()) return base::Err("missing link url");
    std::string t = joinText(p.Link->Title, url);
    return partResult{model::ContentPart::Text(t), t};
  }
  if (type == gwproto::kPartLocation) {
    if (!p.Location) return base::Err("missing location");
    std::string t = locationText(*p.Location);
    return partResult{model::ContentPart::Text(t), t};
  }
  return base::Err("unsupported content part type");
}

base::Result<model::ContentPart> messageNormalizer::normalizeAudio(const base::Context& ctx,
                                                                   const gwproto::AudioPart& a) const {
  std::string data;
  std::string format = trimmed(a.Format);
  if (std::string url = trimmed(a.URL); !url.empty()) {
    auto got = fetchContentPart(ctx, url);
    if (!got) return tl::unexpected(got.error());
    // A format given in the request takes precedence over the inferred one. Inline audio has no
    // name or content type to infer from, so it must state its format.
    if (format.empty()) format = inferAudioFormat(*got);
    data = std::move(got->Data);
  } else if (!a.Data.empty()) {
    data = a.Data;
  } else {
    return base::Err("missing audio url or data");
  }
  if (format.empty()) return base::Err("missing audio format");
  if (!isSupportedAudioFormat(format)) return base::Err("unsupported audio format");
  return model::ContentPart::OfAudio({.data = std::move(data), .format = std::move(format)});
}

base::Result<model::ContentPart> messageNormalizer::normalizeFile(const base::Context& ctx, const gwproto::FilePart& f,
                                                                  const uploads::Scope& scope) const {
  const std::string filename = trimmed(f.Filename);
  if (std::string id = trimmed(f.FileID); !id.empty()) {
    // persistNormalizedFile puts the store's own host reference into this same file_id field, so a
    // sender's id of that form has to be refused here or it would pass for a stored upload.
    if (isLocalFileReference(id)) return tl::unexpected(errLocalFile());
    return model::ContentPart::OfFile({.name = filename, .file_id = id});
  }
  if (std::string url = trimmed(f.URL); !url.empty()) {
    auto got = fetchContentPart(ctx, url);
    if (!got) return tl::unexpected(got.error());
    std::string name = !filename.empty() ? filename : trimmed(got->Filename);
    if (name.empty()) name = "attachment";
    // The type comes from the first source that has one: the request, the download's content type,
    // the name's extension, then the generic binary type.
    std::string mime = normalizeContentType(f.Format);
    if (mime.empty()) mime = got->ContentType;
    if (mime.empty()) mime = inferMimeTypeFromName(name);
    if (mime.empty()) mime = "application/octet-stream";
    return persistNormalizedFile(ctx, scope, std::move(name), std::move(mime), std::move(got->Data));
  }
  if (!f.Data.empty()) {
    // Inline data has no download to borrow a name from, and the "attachment" fallback is not
    // applied to it.
    if (filename.empty()) return base::Err("missing filename");
    std::string mime = normalizeContentType(f.Format);
    if (mime.empty()) mime = inferMimeTypeFromName(filename);
    if (mime.empty()) mime = "application/octet-stream";
    return persistNormalizedFile(ctx, scope, filename, std::move(mime), f.Data);
  }
  return base::Err("missing file url, data, or file_id");
}

base::Result<model::ContentPart> messageNormalizer::persistNormalizedFile(const base::Context& ctx,
                                                                          const uploads::Scope& scope,
                                                                          std::string name, std::string mime,
                                                                          std::string data) const {
  // Here uploads is the member, while uploads:: before a name still finds the namespace, because
  // lookup before :: ignores variables. Without a store the bytes go into the part; with one, the
  // part carries the store's name and reference and no bytes.
  if (!uploads) return model::ContentPart::OfFile({.name = std::move(name), .data = std::move(data), .mime_type = mime});
  auto saved = uploads->SaveWithInfo(ctx, scope, name, {.MimeType = mime, .Source = std::string(uploads::kSourceInbound)},
                                     data);
  if (!saved) return tl::unexpected(saved.error());
  return model::ContentPart::OfFile({.name = saved->Name, .file_id = saved->HostRef, .mime_type = std::move(mime)});
}

base::Result<fetched> messageNormalizer::fetchContentPart(const base::Context& ctx, std::string_view url) const {
  std::string u = trimmed(url);
  if (u.empty()) return base::Err("missing url");
  if (fetcher) return fetcher->Fetch(ctx, u, partLimit());
  return urlPartFetcher(partURLPolicy{}).Fetch(ctx, u, partLimit());
}

rewrittenAudio messageNormalizer::rewriteAudioMessage(const base::Context& ctx, std::string_view channel,
                                                      std::string text, std::vector<model::ContentPart> parts) const {
  rewrittenAudio out{.text = std::move(text), .parts = std::move(parts)};
  // Other channels, or a missing transcriber, get text and parts back unchanged. The channel is
  // compared without regard to case.
  if (!transcriber || !base::EqualFoldASCII(base::TrimSpace(channel), "telegram")) return out;

  auto trace = debugrecorder::TraceFromContext(ctx);
  std::vector<std::string> transcripts;
  std::vector<model::ContentPart> kept;
  for (std::size_t i = 0; i < out.parts.size(); ++i) {
    model::ContentPart& part = out.parts[i];
    if (part.type != model::kPartAudio || !part.audio) {
      kept.push_back(std::move(part));
      continue;
    }
    // Each clip has its own time limit and they run one after another, so the waits can add up
    // over several clips.
    auto [clipCtx, cancel] = base::WithTimeout(ctx, kTranscribeTimeout);
    auto result = transcriber->Transcribe(clipCtx, audioClip{part.audio->data, part.audio->format});
    cancel();
    std::string transcript = result ? trimmed(*result) : "";
    std::optional<base::Error> failure;
    if (!result) {
      failure = result.error();
    } else if (transcript.empty()) {
      failure = base::Error("empty audio transcript");
    }
    // Must come before the part is moved into kept, as the record reads its format and size. The
    // index counts all parts, not just clips, and a failure to record is ignored.
    if (trace) {
      base::OrderedJson rec = {{"index", i},
                               {"format", trimmed(part.audio->format)},
                               {"bytes", part.audio->data.size()},
                               {"transcript", transcript},
                               {"transcript_length", transcript.size()}};
      if (failure) rec["error"] = failure->message();
      (void)trace->Record("gateway.audio.transcription", rec);
    }
    // An error and a blank transcript are treated alike: the clip stays in its place among the
    // kept parts and the request continues.
    if (failure) {
      kept.push_back(std::move(part));
      continue;
    }
    transcripts.push_back(std::move(transcript));
  }
  // Has to precede the return below: the parts in out were moved from in the loop, even when no
  // clip was transcribed.
  out.parts = std::move(kept);
  if (transcripts.empty()) return out;
  std::string joined;
  for (const auto& t : transcripts) joined = joined.empty() ? t : joined + "\n" + t;
  // A lone transcript under a blank text becomes the text itself, without a heading. The other two
  // fields stay empty, or the inbound text would hold it twice.
  if (transcripts.size() == 1 && base::IsBlank(out.text)) {
    out.text = transcripts[0];
    return out;
  }
  out.inboundTranscripts = std::move(joined);
  // The numbers count successful transcripts: if the first of three clips fails, the other two are
  // headed 1 and 2.
  out.transcriptBlock = formatAudioTranscriptText(transcripts);
  return out;
}

}  // namespace brindell::service::work::gateway
