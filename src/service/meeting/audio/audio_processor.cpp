/*
 * Turns pieces of microphone PCM into processed PCM with a voice flag, either by copying them or
 * by running them through SpeexDSP. The factory creates both Speex states, links them when echo
 * cancellation is on and applies all settings before it hands the processor out. Process then
 * converts bytes to samples, runs the canceller if enabled, runs the preprocessor and converts
 * back. The Speex states adapt from piece to piece, so a processor serves one stream, fed in
 * order. Nothing here locks, so Process and Close must not overlap on one processor.
 */
#include "service/meeting/audio/audio_processor.h"

#include "service/meeting/audio/pcm.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cstring>
#include <vector>

namespace brindell::service::meeting {
namespace {

constexpr double kPassthroughVoiceRMS = 0.006;

// speex_*_ctl answer 0, or -1 for a request they do not know.
base::Status ctlStatus(int request, int result) {
  if (result == 0) return base::Ok();
  return base::Err("SpeexDSP ctl {} failed: returned {}", request, result);
}

// Reads little-endian pairs: bytes 0x38 0xFF become 0xFF38, which is -200. A trailing odd byte
// would be dropped, but Process has checked the size by then.
std::vector<spx_int16_t> samplesOf(std::string_view pcm) {
  std::vector<spx_int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Plain char may be signed; without this cast a low byte of 0x80 or more would extend its sign
    // over the high byte.
    auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
    auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
    out[i] = static_cast<spx_int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return out;
}

std::string bytesOf(const std::vector<spx_int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(u & 0xff);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace

base::Result<processedPiece> passthroughAudioProcessor::Process(std::string_view mic, std::string_view) {
  processedPiece out{std::string(mic), true};
  // RMS must be strictly above the limit. With detection off the flag keeps its initial true.
  if (useVAD_) out.voice = pcm16Levels(out.pcm).rms > kPassthroughVoiceRMS;
  return out;
}

speexDSPProcessor::~speexDSPProcessor() { (void)Close(); }

base::Status speexDSPProcessor::Close() {
  // The preprocessor goes first because it may hold a pointer to the echo state. Clearing each
  // pointer makes a second Close, or the destructor after Close, do nothing.
  if (preprocessState_) {
    speex_preprocess_state_destroy(preprocessState_);
    preprocessState_ = nullptr;
  }
  if (echoState_) {
    speex_echo_state_destroy(echoState_);
    echoState_ = nullptr;
  }
  return base::Ok();
}

base::Result<processedPiece> speexDSPProcessor::Process(std::string_view mic, std::string_view speaker) {
  const std::size_t want = static_cast<std::size_t>(frameSamples_) * 2;
  // Speex takes bare pointers and reads a full frame from each, so a shorter piece would be read
  // past its end. At 16000 Hz a frame is 160 samples, or 320 bytes.
  if (mic.size() != want || speaker.size() != want) {
    return base::Err("SpeexDSP requires {}-byte frames, got mic={} speaker={}", want, mic.size(), speaker.size());
  }
  if (!preprocessState_) return base::Err("SpeexDSP processor is closed");
  std::vector<spx_int16_t> in = samplesOf(mic);
  std::vector<spx_int16_t> out(in.size());
  if (useEcho_) {
    std::vector<spx_int16_t> ref = samplesOf(speaker);
    speex_echo_cancellation(echoState_, in.data(), ref.data(), out.data());
  } else {
    out = in;
  }
  // Works in place: out is both input and result, which is why the branch without echo
  // cancellation copies the microphone into it.
  const int speech = speex_preprocess_run(preprocessState_, out.data());
  return processedPiece{bytesOf(out), !useVAD_ || speech != 0};
}

base::Result<std::shared_ptr<audioProcessor>> newSpeexDSPProcessor(std::int64_t sample_rate, dspFlags flags) {
  // Below 100 Hz a 10 ms piece has no samples at all.
  if (sample_rate < 100 || sample_rate > 1'000'000) return base::Err("unsupported DSP sample rate {}", sample_rate);
  const int rate = static_cast<int>(sample_rate);
  // At 16000 Hz this gives a frame of 160 samples and a tail of 4800. The range check above keeps
  // the products within int: 1'000'000 * 300 is 300'000'000.
  const int frame = rate * 10 / 1000;
  const int tail = rate * 300 / 1000;
  // The constructor is private and open only to this friend function, so make_shared could not
  // call it.
  std::shared_ptr<speexDSPProcessor> p(new speexDSPProcessor());
  p->echoState_ = speex_echo_state_init(frame, tail);
  if (!p->echoState_) return base::Err("initialize SpeexDSP echo state: no state for {} samples", frame);
  p->preprocessState_ = speex_preprocess_state_init(frame, rate);
  if (!p->preprocessState_) return base::Err("initialize SpeexDSP preprocess state: no state for {} samples", frame);
  p->frameSamples_ = frame;
  p->useEcho_ = flags.echoCancellation;
  p->useVAD_ = flags.voiceActivityDetection;

  // From here on the processor closes itself (its destructor) on every failure.
  spx_int32_t r = rate;
  // The echo state was created without being told the rate, and Speex assumes 8000 Hz until it is
  // set.
  if (auto st = ctlStatus(SPEEX_ECHO_SET_SAMPLING_RATE,
                          speex_echo_ctl(p->echoState_, SPEEX_ECHO_SET_SAMPLING_RATE, &r));
      !st) {
    return tl::unexpected(st.error());
  }
  if (flags.echoCancellation) {
    // The preprocessor keeps this pointer to estimate the remaining echo, so the echo state must
    // live as long as it is in use.
    if (speex_preprocess_ctl(p->preprocessState_, SPEEX_PREPROCESS_SET_ECHO_STATE, p->echoState_) != 0) {
      return base::Err("attach SpeexDSP echo state: refused");
    }
    p->echoAttached_ = true;
  }
  const bool residual = flags.residualEchoSuppression;
  const struct {
    int request;
    spx_int32_t value;
  } settings[] = {
      {SPEEX_PREPROCESS_SET_DENOISE, flags.noiseSuppression ? 1 : 0},
      {SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, -20},
      {SPEEX_PREPROCESS_SET_AGC, flags.automaticGainControl ? 1 : 0},
      {SPEEX_PREPROCESS_SET_AGC_LEVEL, 12000},
      {SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, 12},
      {SPEEX_PREPROCESS_SET_VAD, flags.voiceActivityDetection ? 1 : 0},
      {SPEEX_PREPROCESS_SET_PROB_START, 70},
      {SPEEX_PREPROCESS_SET_PROB_CONTINUE, 50},
      {SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, residual ? -12 : 0},
      {SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, residual ? -30 : 0},
  };
  for (const auto& s : settings) {
    int result = 0;
    // The ctl call takes an untyped pointer, so the compiler cannot catch a mismatch: the bits of
    // the integer 12000 read as a float would be almost zero.
    if (s.request == SPEEX_PREPROCESS_SET_AGC_LEVEL) {
      // The one request that reads a float.
      float level = static_cast<float>(s.value);
      result = speex_preprocess_ctl(p->preprocessState_, s.request, &level);
    } else {
      spx_int32_t value = s.value;
      result = speex_preprocess_ctl(p->preprocessState_, s.request, &value);
    }
    if (auto st = ctlStatus(s.request, result); !st) return tl::unexpected(st.error());
  }
  return std::shared_ptr<audioProcessor>(std::move(p));
}

base::Status validateDSPFormat(std::int64_t sample_rate, std::int64_t channels, std::int64_t bits_per_sample) {
  // Zero needs its own test because 0 % 100 is 0. A rate such as 22050 is refused since 10 ms of
  // it would be 220.5 samples.
  if (sample_rate <= 0 || sample_rate % 100 != 0) return base::Err("unsupported DSP sample rate {}", sample_rate);
  if (channels != 1 || bits_per_sample != 16) {
    return base::Err("DSP requires mono PCM16, got {} channels/{} bits", channels, bits_per_sample);
  }
  return base::Ok();
}

bool speexDSPAvailable() { return true; }

}  // namespace brindell::service::meeting
