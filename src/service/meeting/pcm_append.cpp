// Storing a meeting's PCM: captured frames and pushed chunks alike are
// checked, numbered per source, appended to the source's file and, for the
// mix only, handed to live transcription.
#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/capture_pipeline.h"
#include "service/meeting/recording.h"
#include "service/meeting/service.h"
#include "service/meeting/store/helpers.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace brindell::service::meeting {
namespace {

// The checks of a chunk in their order; no_data tells whether it brings no audio.
base::Status checkPCMInput(bool no_data, const PCMChunkInput& in, const std::string& source) {
  // The first failed check decides the error. This is the one refusal built with the
  // invalid-request code; the others carry only their text.
  if (base::IsBlank(in.MeetingID))
    return base::Err(base::Error("meeting id is required", std::string(base::kInvalidRequestCode)));
  // Expects the name after normalizeSource, where an empty result means there is no source to
  // store under.
  if (source.empty()) return base::Err("pcm source must be mic, speaker, or mix");
  if (no_data) return base::Err("pcm data is required");
  if (in.SampleRate < 1) return base::Err("sample rate must be positive");
  if (in.Channels < 1) return base::Err("channels must be positive");
  if (in.BitsPerSample < 1) return base::Err("bits per sample must be positive");
  // Zero is allowed, as it is the first number a source can use.
  if (in.Sequence < 0) return base::Err("sequence must be non-negative");
  return base::Ok();
}

}  // namespace

base::Status validatePCMChunk(const PCMChunkInput& input) {
  // Looks only at whether the Base64 text is blank. Whether it decodes is not tested here.
  return checkPCMInput(base::IsBlank(input.DataBase64), input, normalizeSource(input.Source));
}

base::Status appendPCMFile(const std::string& folder, std::string_view source, std::string_view data) {
  std::error_code ec;
  // Runs for every chunk. A folder that already exists is no error, so only the first call has
  // something to create.
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Err("create audio folder {}: {}", folder, ec.message());
  const std::string path = folder + "/" + std::string(source) + ".pcm";
  // Append mode puts each chunk behind the earlier ones. The file is bare samples without a
  // header, so rate, channels and sample width have to be known from elsewhere.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return base::Err("open {}: {}", path, std::error_code(errno, std::generic_category()).message());
  // fwrite may only have filled the buffer, so a full disk can show up as late as the flush.
  // Without it such a failure would be missed here.
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0;
  // Taken before fclose, which may set errno itself and so hide the real cause.
  const int err = errno;
  std::fclose(f);
  if (!ok) return base::Err("write {}: {}", path, std::error_code(err, std::generic_category()).message());
  return base::Ok();
}

base::Status MeetingService::appendPCMFrame(const base::Context& ctx, const std::string& meeting_id,
                                            const capture::PCMFrame& frame, const base::Context* feed) {
  // One captured frame can be stored twice, the cleaned microphone audio under its own source and
  // then the frame itself. Both carry the same sequence number, which works because numbers are
  // kept per source. If the first append fails, the frame itself is not stored either.
  if (!frame.CleanData.empty()) {
    capture::PCMFrame clean = frame;
    clean.Source = "clean_mic";
    clean.Data = frame.CleanData;
    clean.CleanData.clear();
    if (auto st = appendPCMFrameAs(ctx, meeting_id, "", clean, feed); !st) return st;
  }
  return appendPCMFrameAs(ctx, meeting_id, "", frame, feed);
}

base::Status MeetingService::appendPCMFrameAs(const base::Context& ctx, const std::string& meeting_id,
                                              std::string_view asr_source, const capture::PCMFrame& frame,
                                              const base::Context* feed) {
  std::string transcribed = normalizeSource(asr_source);
  // Without a source named for transcription, the frame's own source decides, as it does for both
  // calls in appendPCMFrame.
  if (transcribed.empty()) transcribed = normalizeSource(frame.Source);
  PCMChunkInput in;
  in.MeetingID = meeting_id;
  in.Source = frame.Source;
  in.SampleRate = frame.SampleRate;
  in.Channels = frame.Channels;
  in.BitsPerSample = frame.BitsPerSample;
  in.Sequence = frame.Sequence;
  in.TimestampMS = frame.TimestampMS;
  // Silence is marked only when the voice state is known, and never for the mix, which is fed to
  // transcription in its silent stretches too. For the other sources, which appendPCMData does not
  // transcribe anyway, the flag shows up only in the log.
  in.SkipASR = frame.VoiceKnown && !frame.VoiceActive && transcribed != "mix";
  in.ASRSource = transcribed;
  // The samples travel as raw bytes beside the input, whose DataBase64 stays empty; appendPCMData
  // encodes them only if they go to transcription.
  return appendPCMData(ctx, frame.Data, in, feed);
}

base::Status MeetingService::appendPCMData(const base::Context& ctx, std::string_view data,
                                           const PCMChunkInput& input, const base::Context* feed) {
  const std::string source = normalizeSource(input.Source);
  if (auto st = checkPCMInput(data.empty(), input, source); !st) return st;
  const std::string meeting_id(base::TrimSpace(input.MeetingID));

  // Only the meeting's own row: this runs for every frame, and the whole
  // detail with its transcript would soon cost more than a frame lasts.
  auto meeting = store_.getMeetingRecord(ctx, meeting_id);
  if (!meeting) return tl::unexpected(meeting.error());
  if (meeting->Status == "paused") return base::Err("meeting recording is paused");
  if (meeting->Status != "recording") return base::Err("meeting is not recording");

  {
    // The lock covers the check and the update of the number together, so two chunks with the same
    // number cannot both get through. It is released before the file write and the call to
    // transcription.
    std::lock_guard lock(mu_);
    auto& seqs = sequences_[meeting_id];
    // Known sources start at -1, so that sequence 0 is accepted. try_emplace leaves an existing
    // number alone; plain indexing would start a new source at 0 and refuse its first chunk.
    for (const char* src : {"mic", "speaker", "clean_mic", "mix"}) seqs.try_emplace(src, -1);
    std::int64_t& last = seqs[source];
    // Numbers must rise but may skip: after 5, both 5 and 4 are refused and 9 is accepted.
    if (input.Sequence <= last) {
      return base::Err("pcm sequence must increase for {}: got {} after {}", source, input.Sequence, last);
    }
    // The number is used up from here on, even if the write below fails, so the next chunk needs a
    // higher one.
    last = input.Sequence;
  }
  // Storing comes before transcription, so the audio is already in the file when the transcription
  // call fails.
  if (auto st = appendPCMFile(meeting->AudioDir, source, data); !st) return st;

  std::string transcribed = normalizeSource(input.ASRSource);
  if (transcribed.empty()) transcribed = source;
  // With a feed, transcription runs under its context and the rest under ctx, so live
  // transcription can be let go while recording continues.
  const base::Context& asr_ctx = feed ? *feed : ctx;
  if (transcribed == "mix" && !input.SkipASR && !(feed && feed->Done())) {
    if (thinnedPCMLog(input.Sequence)) {
      logger_->Info("meeting PCM saved and dispatching to ASR", {{"meeting_id", meeting_id},
                                                                 {"source", source},
                                                                 {"asr_source", transcribed},
                                                                 {"sequence", input.Sequence},
                                                                 {"bytes", static_cast<std::int64_t>(data.size())},
                                                                 {"sample_rate", input.SampleRate},
                                                                 {"channels", input.Channels},
                                                                 {"bits_per_sample", input.BitsPerSample}});
    }
    // The copy names the transcription source, which may differ from the one the audio was stored
    // under, and carries the bytes as Base64.
    PCMChunkInput chunk = input;
    chunk.Source = transcribed;
    chunk.DataBase64 = base::Base64Encode(data);
    if (auto st = asr_->AppendPCM(asr_ctx, chunk); !st) {
      // A feed let go during the write: the audio is stored, as the rest will be.
      if (feed && feed->Done()) return base::Ok();
      logger_->Warn("meeting ASR append failed", {{"meeting_id", meeting_id},
                                                  {"source", source},
                                                  {"sequence", input.Sequence},
                                                  {"error", st.error().message()}});
      // The caller sees an error although the chunk is stored and its number taken. Sending the
      // same chunk again would be refused by the sequence check.
      return st;
    }
    return base::Ok();
  }
  // Reached for sources other than the mix, for chunks marked to skip, and for the mix once its
  // feed is done. In that last case skip_asr can be logged as false although nothing was
  // transcribed.
  if (thinnedPCMLog(input.Sequence)) {
    logger_->Info("meeting PCM saved without ASR", {{"meeting_id", meeting_id},
                                                    {"source", source},
                                                    {"sequence", input.Sequence},
                                                    {"bytes", static_cast<std::int64_t>(data.size())},
                                                    {"asr_source", transcribed},
                                                    {"skip_asr", input.SkipASR}});
  }
  return base::Ok();
}

}  // namespace brindell::service::meeting
