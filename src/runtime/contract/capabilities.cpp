/*
 * Turns result records into JSON through to_json overloads that nlohmann finds by
 * argument-dependent lookup, so they must stay in the records' namespace. Each one first resets j
 * to an object, then adds members in the order clients see. An absent value is written as null,
 * written as zero or left out, depending on the field, so changing a condition changes the output
 * format.
 */
#include "runtime/contract/capabilities.h"

namespace brindell::runtime {

namespace {

// Zero-value lists are written as null, as every record of this library does.
base::OrderedJson ListOrNull(const std::vector<std::string>& v) {
  // Without this test an empty vector would be written as [] instead of null.
  if (v.empty()) return nullptr;
  return v;
}

}  // namespace

void to_json(base::OrderedJson& j, const ASRResult& v) {
  j = base::OrderedJson::object();
  j["text"] = v.Text;
  j["language"] = v.Language;
  j["audio_duration"] = v.Duration;
  j["inference_time"] = v.InferenceTime;
}

void to_json(base::OrderedJson& j, const TTSResult& v) {
  j = base::OrderedJson::object();
  j["audio_url"] = v.AudioURL;
  j["sample_rate"] = v.SampleRate;
  j["duration"] = v.Duration;
  j["inference_time"] = v.InferenceTime;
}

void to_json(base::OrderedJson& j, const AudioInfo& v) {
  j = base::OrderedJson::object();
  j["tts_supported_languages"] = ListOrNull(v.TTSLanguages);
  j["asr_supported_languages"] = ListOrNull(v.ASRLanguages);
  j["supported_speakers"] = ListOrNull(v.Speakers);
}

void to_json(base::OrderedJson& j, const MusicGenerationResult& v) {
  j = base::OrderedJson::object();
  j["audio_url"] = v.AudioURL;
  // Zero counts as not reported here, whereas TTSResult writes its zeros.
  if (v.SampleRate != 0) j["sample_rate"] = v.SampleRate;
  if (v.Duration != 0) j["duration"] = v.Duration;
  if (v.InferenceTime != 0) j["inference_time"] = v.InferenceTime;
}

void to_json(base::OrderedJson& j, const ImageLoraParam& v) {
  j = base::OrderedJson::object();
  j["path"] = v.Path;
  if (v.Multiplier != 0) j["multiplier"] = v.Multiplier;
}

void to_json(base::OrderedJson& j, const DocumentParseProgress& v) {
  j = base::OrderedJson::object();
  j["phase"] = v.Phase;
  j["percent"] = v.Percent;
  // The test is for presence, not value: a Current of 0 is written as 0, while an ElapsedMs of 0
  // is left out.
  if (v.Current) j["current"] = *v.Current;
  if (v.Total) j["total"] = *v.Total;
  j["message"] = v.Message;
  if (!v.FileName.empty()) j["file_name"] = v.FileName;
  if (v.ElapsedMs != 0) j["elapsed_ms"] = v.ElapsedMs;
}

void to_json(base::OrderedJson& j, const OCRLine& v) {
  j = base::OrderedJson::object();
  j["text"] = v.Text;
  j["score"] = v.Score;
  if (v.Box.empty()) {
    j["box"] = nullptr;
  } else {
    base::OrderedJson box = base::OrderedJson::array();
    // Points (1, 2) and (3, 4) become two inner arrays of two numbers each, x before y.
    for (const auto& point : v.Box) box.push_back(base::OrderedJson::array({point[0], point[1]}));
    j["box"] = std::move(box);
  }
}

void to_json(base::OrderedJson& j, const OCRResult& v) {
  j = base::OrderedJson::object();
  j["text"] = v.Text;
  // Always a list, also when nothing was recognised: callers iterate it.
  base::OrderedJson lines = base::OrderedJson::array();
  // push_back converts each line through the OCRLine overload above, so a line without a box still
  // appears, with "box" null.
  for (const OCRLine& line : v.Lines) lines.push_back(line);
  j["lines"] = std::move(lines);
  j["image_width"] = v.ImageWidth;
  j["image_height"] = v.ImageHeight;
  j["elapsed_ms"] = v.ElapsedMS;
}

void to_json(base::OrderedJson& j, const TranslationResult& v) {
  j = base::OrderedJson::object();
  j["text"] = v.Text;
  j["source_language"] = v.SourceLanguage;
  j["target_language"] = v.TargetLanguage;
  j["inference_time"] = v.InferenceTime;
}

}  // namespace brindell::runtime
