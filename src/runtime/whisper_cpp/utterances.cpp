/*
 * Turns a live stream of raw PCM into numbered utterances and the server-sent events that report
 * them. Decoded bytes become mono 16-bit samples, which the cutter groups into fixed steps and
 * runs through a voice detector, opening an utterance on a start event and closing it on silence,
 * excess length or the end of the stream. Positions are sample counts from the stream's start and
 * become milliseconds only when an event is built. Feed must come before Finish, which flushes
 * what is left. The remaining helpers resample audio, wrap it as WAV and tidy recognised text.
 */
#include "runtime/whisper_cpp/utterances.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace brindell::runtime::whisper_cpp {

namespace {

// Reads sample i, not byte i, so the caller must ensure that 2 * i + 1 lies inside pcm. The bytes
// are joined unsigned before the cast, so ff ff gives -1.
std::int16_t sampleAt(std::string_view pcm, std::size_t i) {
  const auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
  const auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// Clamping comes before the narrowing cast, as 32768 would otherwise wrap to -32768.
void putSample(std::string& out, std::int32_t v) {
  v = std::clamp<std::int32_t>(v, -32768, 32767);
  const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
  out.push_back(static_cast<char>(u & 0xff));
  out.push_back(static_cast<char>(u >> 8));
}

// Rounds down to whole samples and turns a negative duration into 0: 200 ms at 16000 gives 3200.
std::int64_t samplesOf(std::chrono::milliseconds d, int rate) {
  return std::max<std::int64_t>(0, d.count() * rate / 1000);
}

std::int64_t millisOf(std::int64_t samples, int rate) { return rate > 0 ? samples * 1000 / rate : 0; }

std::string eventLine(const nlohmann::ordered_json& event) {
  // Invalid UTF-8 in a text is replaced instead of making dump throw. Compact output escapes
  // newlines inside strings, so the blank line appended here is the only one and ends the event.
  return "data: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

nlohmann::ordered_json eventOf(std::string_view type, std::string_view mode, int index, std::int64_t start,
                               std::int64_t end, int rate) {
  nlohmann::ordered_json e;
  e["type"] = type;
  // An empty mode leaves the key out altogether, as error events do.
  if (!mode.empty()) e["mode"] = mode;
  e["segment_id"] = utteranceSegmentID(index);
  e["start_ms"] = millisOf(start, rate);
  e["end_ms"] = millisOf(end, rate);
  return e;
}

}  // namespace

base::Result<livePCMDecoder> livePCMDecoder::New(std::string_view sample_format, int channels) {
  if (channels < 1 || channels > kMaxLiveChannels) return base::Err("unsupported channel count {}", channels);
  if (sample_format == "s16le") return livePCMDecoder(false, channels);
  if (sample_format == "f32le") return livePCMDecoder(true, channels);
  return base::Err("unsupported sample format {}", sample_format);
}

// With stereo s16le a frame is 4 bytes, so a 10-byte piece yields two mono samples and leaves 2
// bytes in carry_ for the next call.
std::string livePCMDecoder::Decode(std::string_view bytes) {
  const std::size_t width = f32_ ? 4 : 2;
  const std::size_t frame = width * static_cast<std::size_t>(channels_);
  std::string in;
  std::string_view data = bytes;
  if (!carry_.empty()) {
    in = std::move(carry_);
    // data becomes a view into in, so in must live until the leftover is copied to carry_ at the
    // end.
    in.append(bytes);
    data = in;
  }
  const std::size_t frames = data.size() / frame;
  std::string out;
  out.reserve(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const char* p = data.data() + f * frame;
    double sum = 0;
    for (int c = 0; c < channels_; ++c) {
      if (f32_) {
        float v;
        std::memcpy(&v, p + c * 4, 4);
        // NaN would pass through the clamp and has no defined rounding; infinities become silence
        // too, not full scale.
        if (!std::isfinite(v)) v = 0;
        sum += std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
      } else {
        sum += sampleAt(std::string_view(p, 2 * static_cast<std::size_t>(channels_)), static_cast<std::size_t>(c));
      }
    }
    // Averaging keeps the sum in range, and halves round away from zero: 100 and 101 give 101.
    putSample(out, static_cast<std::int32_t>(std::lround(sum / channels_)));
  }
  carry_.assign(data.substr(frames * frame));
  return out;
}

// The defaults give steps of 320 samples, a limit of 240000 and 3200 each for pre-roll and tail. A
// step is at least one sample, without which Feed's loop would not advance. The detector is made
// last because it takes the corrected sample rate.
UtteranceCutter::UtteranceCutter(UtteranceCutterOptions options) : options_(options) {
  if (options_.SampleRate <= 0) options_.SampleRate = 16000;
  step_samples_ = std::max<std::int64_t>(1, samplesOf(options_.Step, options_.SampleRate));
  max_samples_ = std::max(step_samples_, samplesOf(options_.MaxUtterance, options_.SampleRate));
  pre_roll_samples_ = samplesOf(options_.PreRoll, options_.SampleRate);
  tail_samples_ = samplesOf(options_.Tail, options_.SampleRate);
  vad_ = newDetector();
}

speech::VAD UtteranceCutter::newDetector() const {
  speech::VAD v = speech::NewVAD();
  v.SampleRate = options_.SampleRate;
  v.ThresholdDBFS = options_.ThresholdDBFS;
  v.SilenceDuration = options_.TrailingSilence;
  // The cutter counts the length itself, pre-roll included.
  v.MaxSpeechDuration = std::chrono::hours(24);
  return v;
}

std::int64_t UtteranceCutter::Position() const {
  return position_ + static_cast<std::int64_t>(pending_.size() / 2);
}

// pending_ stays shorter than a step between calls, so need is above 0. With 640-byte steps, 100
// bytes pending and 1500 arriving, 540 complete the first step, 640 make a second and 320 wait.
std::vector<Utterance> UtteranceCutter::Feed(std::string_view pcm) {
  std::vector<Utterance> closed;
  const std::size_t step_bytes = static_cast<std::size_t>(step_samples_) * 2;
  // The steps of pending_ and pcm, one at a time.
  std::size_t at = 0;
  if (!pending_.empty()) {
    const std::size_t need = step_bytes - pending_.size();
    if (pcm.size() < need) {
      pending_.append(pcm);
      return closed;
    }
    pending_.append(pcm.substr(0, need));
    at = need;
    std::string frame = std::move(pending_);
    pending_.clear();
    step(frame);
  }
  for (; pcm.size() - at >= step_bytes; at += step_bytes) step(pcm.substr(at, step_bytes));
  pending_.assign(pcm.substr(at));
  // The swap also leaves closed_ empty, so an utterance is handed out once.
  closed.swap(closed_);
  return closed;
}

// Loudness is measured apart from the detector's events because a stop arrives only after the
// trailing silence, while the cut needs the point where the last loud step ended. While an
// utterance is open, pcm_ holds exactly the samples from start_ to position_.
void UtteranceCutter::step(std::string_view frame) {
  const std::int64_t from = position_;
  position_ += static_cast<std::int64_t>(frame.size() / 2);
  const std::string_view event = vad_.ProcessPCM16(frame);
  const bool loud = speech::pcmLevelDBFS(frame) >= options_.ThresholdDBFS;
  if (!open_) {
    if (event != speech::kSpeechStarted) {
      pre_roll_.append(frame);
      const std::size_t keep = static_cast<std::size_t>(pre_roll_samples_) * 2;
      // Drops the oldest audio, so the pre-roll still ends at the current position and joins the
      // next step without a gap.
      if (pre_roll_.size() > keep) pre_roll_.erase(0, pre_roll_.size() - keep);
      return;
    }
    open_ = true;
    start_ = from - static_cast<std::int64_t>(pre_roll_.size() / 2);
    pcm_ = std::move(pre_roll_);
    pre_roll_.clear();
    pcm_.append(frame);
    last_speech_end_ = position_;
    return;
  }
  pcm_.append(frame);
  if (loud) last_speech_end_ = position_;
  if (event == speech::kSpeechStopped) {
    // If the last loud step ends at sample 32000 and the stop comes at 41600, a tail of 3200 puts
    // the end at 35200. A stop takes precedence over the length limit when both fall on one step.
    closed_.push_back(cut(std::min(position_, last_speech_end_ + tail_samples_), CutReason::kSilence));
  } else if (position_ - start_ >= max_samples_) {
    closed_.push_back(cut(position_, CutReason::kForced));
  }
}

// Requires an open utterance and an end not before start_. The index advances only here, so
// interim events using OpenIndex carry the same segment id as the final one.
Utterance UtteranceCutter::cut(std::int64_t end, CutReason reason) {
  Utterance u;
  u.Index = next_index_++;
  u.Start = start_;
  u.End = end;
  u.Reason = reason;
  const std::size_t keep = static_cast<std::size_t>(end - start_) * 2;
  // What follows the cut is quiet that may lead into the next utterance.
  pre_roll_ = pcm_.substr(std::min(keep, pcm_.size()));
  const std::size_t roll = static_cast<std::size_t>(pre_roll_samples_) * 2;
  if (pre_roll_.size() > roll) pre_roll_.erase(0, pre_roll_.size() - roll);
  pcm_.resize(std::min(keep, pcm_.size()));
  u.PCM = std::move(pcm_);
  pcm_.clear();
  open_ = false;
  // A new utterance opens only on a start event, so detection begins afresh, even when a forced
  // cut fell in the middle of speech.
  vad_ = newDetector();
  return u;
}

// The leftover is shorter than a step and bypasses the detector, though it can still extend the
// speech if loud enough. A lone odd byte is dropped. A second call finds nothing open and returns
// nullopt.
std::optional<Utterance> UtteranceCutter::Finish() {
  if (pending_.size() >= 2) {
    std::string rest = std::move(pending_);
    rest.resize(rest.size() / 2 * 2);
    pending_.clear();
    position_ += static_cast<std::int64_t>(rest.size() / 2);
    if (open_) {
      pcm_.append(rest);
      if (speech::pcmLevelDBFS(rest) >= options_.ThresholdDBFS) last_speech_end_ = position_;
    }
  }
  pending_.clear();
  if (!open_) return std::nullopt;
  return cut(std::min(position_, last_speech_end_ + tail_samples_), CutReason::kEnd);
}

double sampleSeconds(std::int64_t samples, int rate) {
  return rate > 0 ? static_cast<double>(samples) / rate : 0;
}

std::string resampleMono16(std::string_view pcm, int from, int to) {
  const std::size_t n = pcm.size() / 2;
  if (from <= 0 || to <= 0 || from == to) return std::string(pcm.substr(0, n * 2));
  // The product is taken in 64 bits and rounded down: 480 samples from 48000 to 16000 give 160.
  // Empty input gives 0, so the loop is skipped and n - 1 cannot wrap.
  const auto out_n = static_cast<std::size_t>(static_cast<std::int64_t>(n) * to / from);
  std::string out;
  out.reserve(out_n * 2);
  for (std::size_t i = 0; i < out_n; ++i) {
    const double pos = static_cast<double>(i) * from / to;
    const auto j = static_cast<std::size_t>(pos);
    const double frac = pos - static_cast<double>(j);
    const double a = sampleAt(pcm, std::min(j, n - 1));
    // Past the last sample the neighbour is that sample itself, so the end holds its value. Going
    // from 8000 to 16000, output 1 sits at 0.5, midway between inputs 0 and 1.
    const double b = sampleAt(pcm, std::min(j + 1, n - 1));
    putSample(out, static_cast<std::int32_t>(std::lround(a + (b - a) * frac)));
  }
  return out;
}

std::string wavFile(std::string_view pcm, int rate) {
  // An odd last byte is left out, keeping the sizes in the header equal to the data written.
  const auto data = static_cast<std::uint32_t>(pcm.size() / 2 * 2);
  std::string w;
  w.reserve(44 + data);
  auto u32 = [&w](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&w](std::uint16_t v) {
    w.push_back(static_cast<char>(v & 0xff));
    w.push_back(static_cast<char>(v >> 8));
  };
  w += "RIFF";
  // The RIFF size excludes its own first 8 bytes, hence 36 of the 44 header bytes plus the data.
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(static_cast<std::uint32_t>(rate));
  // Bytes per second, then bytes per frame and bits per sample; these must agree with mono 16-bit
  // audio.
  u32(static_cast<std::uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(data);
  w.append(pcm.substr(0, data));
  return w;
}

std::string spokenText(std::string_view text) {
  std::string t = base::TrimmedCopy(text);
  if (t.size() >= 2) {
    const char open = t.front(), close = t.back();
    const bool marked = (open == '[' && close == ']') || (open == '(' && close == ')');
    // One mark only: "[a] and [b]" is speech around marks.
    if (marked && t.find(close) == t.size() - 1) return "";
  }
  return t;
}

std::string utteranceSegmentID(int index) { return fmt::format("utt-{}", index); }

std::string liveInterimEvent(int index, std::int64_t start, std::int64_t end, int rate, std::string_view text) {
  auto e = eventOf("partial", "online", index, start, end, rate);
  e["text"] = text;
  e["is_final"] = false;
  return eventLine(e);
}

std::string liveFinalEvent(const Utterance& u, int rate, std::string_view text) {
  auto e = eventOf("final", "offline", u.Index, u.Start, u.End, rate);
  e["text"] = text;
  e["is_final"] = true;
  return eventLine(e);
}

// Carries a message in place of text and has neither mode nor is_final, so a reader must tell it
// apart by its type.
std::string liveErrorEvent(const Utterance& u, int rate, std::string_view message) {
  auto e = eventOf("error", "", u.Index, u.Start, u.End, rate);
  e["message"] = message;
  return eventLine(e);
}

}  // namespace brindell::runtime::whisper_cpp
