// The media areas of the `skill` tree: image, speech, audio and screenshot,
// and the status command that image, speech and audio share.
#include "base/text/text.h"
#include "skillcontrol/command/inputs.h"
#include "skillcontrol/command/tree.h"
#include "skillcontrol/operation.h"
#include "skillcontrol/service/media.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace brindell::skillcontrol::tree {
namespace {

// Used by image generate and speech synthesize; the commands of the audio area take the shorter
// text below.
constexpr const char* kAsyncIDHelp = "start a background operation and return its id";
constexpr const char* kAsyncHelp = "start a background operation";

// The flags live in a shared_ptr because this function returns before the command line is parsed.
// The options write into the struct by reference and the callback's copy of the pointer keeps it
// alive, so a plain local would leave both dangling. The other commands here follow the same
// pattern.
void newImageCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string model, prompt, size, output;
    std::int64_t n = 1;
    bool async = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "generate", [io, f]() -> base::Status {
    // Both are tested for emptiness only; the finer check comes from validateImageGenerationInput,
    // whose message is likewise shown as a usage error. Nothing is sent before both have passed.
    if (f->model.empty() || f->prompt.empty()) return Usage(io, "--model and --prompt are required");
    if (auto st = validateImageGenerationInput(f->model, f->prompt); !st) return Usage(io, st.error().message());
    // Flags that were not given still go out with their defaults: "size" as an empty string, "n"
    // as 1 and "async" as false.
    base::OrderedJson input{{"model", f->model}, {"prompt", f->prompt}, {"size", f->size}, {"n", f->n},
                            {"async", f->async}};
    // The key is left out when the variable is unset or blank, so an empty thread id is never
    // sent.
    if (std::string thread = workThreadIDFromEnv(); !thread.empty()) input["work_thread_id"] = thread;
    return callAndPrint(*io, "image.generate", input, f->output);
  });
  Text(*leaf, "--model", f->model, "image model name");
  Text(*leaf, "--prompt", f->prompt, "image prompt");
  Text(*leaf, "--size", f->size, "image size");
  leaf->add_option("--n", f->n, "number of images")->capture_default_str();
  Text(*leaf, "--output", f->output, "copy the first generated artifact to this path");
  leaf->add_flag("--async", f->async, kAsyncIDHelp);
}

void newSetWallpaperCommand(CLI::App& area, const IO& io) {
  auto path = std::make_shared<std::string>();
  CLI::App* leaf = Leaf(area, "set-wallpaper", [io, path]() -> base::Status {
    // The trimmed copy is both what is tested and what is sent, so a path of blanks counts as
    // missing.
    const std::string trimmed = base::TrimmedCopy(*path);
    if (trimmed.empty()) return Usage(io, "--path is required");
    return callAndPrint(*io, "image.set_wallpaper", base::OrderedJson{{"path", trimmed}});
  });
  Text(*leaf, "--path", *path, "local image path to apply as the desktop wallpaper");
}

void newSpeechCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string model, text, input_file, voice, language, output;
    bool async = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "synthesize", [io, f]() -> base::Status {
    // "-" means standard input here, and it is read to its end before the model is checked. Two
    // text sources at once, or a file that cannot be read, end as a usage error.
    auto text = speechText(f->text, f->input_file, /*allow_stdin=*/true);
    if (!text) return Usage(io, text.error().message());
    // Only a wholly empty text is refused, whether it came from the flag, a file or standard
    // input. A text of nothing but blanks passes here, unlike in audio speech.
    if (f->model.empty() || text->empty()) return Usage(io, "--model and --text or --input-file are required");
    return callAndPrint(*io, "speech.synthesize",
                        base::OrderedJson{{"model", f->model},
                                          {"input", *text},
                                          {"voice", f->voice},
                                          {"language", f->language},
                                          {"async", f->async}},
                        f->output);
  });
  Text(*leaf, "--model", f->model, "TTS model name");
  Text(*leaf, "--text", f->text, "text to synthesize");
  Text(*leaf, "--input-file", f->input_file, "UTF-8 text file");
  Text(*leaf, "--voice", f->voice, "voice or speaker");
  Text(*leaf, "--language", f->language, "language hint, for example zh, en, ja, or ko");
  Text(*leaf, "--output", f->output, "copy the generated artifact to this path");
  leaf->add_flag("--async", f->async, kAsyncIDHelp);
}

// The flags both transcribe commands share.
struct TranscribeFlags {
  // The defaults of language and sample_format, "auto" and "s16le", are not set here but where
  // addTranscribeFlags registers the options.
  std::string model, input_file, language, sample_format;
  std::int64_t sample_rate = 16000;
  std::int64_t channels = 1;
  // Only transcribe registers a flag for this; transcribe-stream neither reads nor sends it.
  bool async = false;
};

// f must outlive leaf's parsing, because the options keep references to its fields. Both callers
// pass the struct that their callback holds through a shared_ptr. The help texts are parameters
// since the two commands describe the model and the accepted files differently.
void addTranscribeFlags(CLI::App& leaf, TranscribeFlags& f, const std::string& model_help,
                        const std::string& file_help) {
  Text(leaf, "--model", f.model, model_help);
  Text(leaf, "--input-file", f.input_file, file_help);
  Text(leaf, "--language", f.language, "language hint", "auto");
  leaf.add_option("--sample-rate", f.sample_rate, "input sample rate")->capture_default_str();
  leaf.add_option("--channels", f.channels, "input channel count")->capture_default_str();
  Text(leaf, "--sample-format", f.sample_format, "PCM sample format", "s16le");
}

// "cleanup_input" is true for every temporary copy of standard input (also
// for " - ") that the desktop process reads later, so that none outlives
// the operation that reads it.
base::OrderedJson transcribeInput(const TranscribeFlags& f, const AudioInput& audio) {
  // "cleanup_input" comes out false for a named file, which has no cleanup, true for standard
  // input copied to the temporary folder, and false for the sandbox's copy, which this process
  // removes itself.
  return base::OrderedJson{{"model", f.model},
                           {"audio", audio.path},
                           {"language", f.language},
                           {"sample_rate", f.sample_rate},
                           {"channels", f.channels},
                           {"sample_format", f.sample_format},
                           {"cleanup_input", audio.cleanup && !audio.copiedWhileAnswered}};
}

// A transcription sends its request itself: a temporary input is removed
// when the request did not go through or the desktop process copied it
// while answering, and otherwise left to the desktop process unless
// keep_on_success is false.
base::Status sendTranscription(const IO& io, const std::string& operation, const base::OrderedJson& input,
                               const AudioInput& audio, bool keep_on_success) {
  // By now standard input is already on disk, so each way out of this function has to settle who
  // removes the copy.
  auto resp = io->caller(base::Context(), operation, input);
  if (!resp) {
    // After a failed call nobody else can be counted on to remove the file, so it goes whatever
    // keep_on_success says. A named file has an empty cleanup, and calling that would throw, hence
    // the test.
    if (audio.cleanup) audio.cleanup();
    return printCLIError(*io, 3, "unavailable", resp.error().message());
  }
  // For standard input outside the sandbox, a waiting transcribe removes the file here, while
  // --async leaves it to the desktop process. A sandbox copy goes in both cases. If the other side
  // has already removed the file, the second unlink fails and its result is ignored.
  if ((!keep_on_success || audio.copiedWhileAnswered) && audio.cleanup) audio.cleanup();
  return printResponse(*io, *resp);
}

void newAudioTranscribeCommand(CLI::App& area, const IO& io) {
  auto f = std::make_shared<TranscribeFlags>();
  CLI::App* leaf = Leaf(area, "transcribe", [io, f]() -> base::Status {
    // This may drain standard input and create a file, so nothing between here and
    // sendTranscription may return early without running the cleanup.
    auto audio = audioInputPath(f->input_file);
    if (!audio) return Usage(io, audio.error().message());
    base::OrderedJson input = transcribeInput(*f, *audio);
    input["async"] = f->async;
    // The async flag doubles as keep_on_success: a background operation still needs the file after
    // the answer, whereas one that was waited for has finished with it.
    return sendTranscription(io, "audio.transcribe", input, *audio, f->async);
  });
  addTranscribeFlags(*leaf, *f, "ASR model name", "audio file, or - for stdin");
  leaf->add_flag("--async", f->async, kAsyncHelp);
}

// Offers no --async and sends no "async" key. It always passes true for keep_on_success, so after
// a successful call a temporary file stays for the desktop process, except for a sandbox copy.
void newAudioTranscribeStreamCommand(CLI::App& area, const IO& io) {
  auto f = std::make_shared<TranscribeFlags>();
  CLI::App* leaf = Leaf(area, "transcribe-stream", [io, f]() -> base::Status {
    auto audio = audioInputPath(f->input_file);
    if (!audio) return Usage(io, audio.error().message());
    // The desktop process always runs it in the background, so the file is its own once sent.
    return sendTranscription(io, "audio.transcribe_stream", transcribeInput(*f, *audio), *audio, true);
  });
  addTranscribeFlags(*leaf, *f, "streaming ASR model name", "PCM/WAV file, or - for stdin");
}

void newAudioSpeechCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string model, text, input_file, voice, language, reference_audio, reference_text, output;
    double speed = 0;
    bool stream = false;
    bool async = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "speech", [io, f]() -> base::Status {
    // Standard input is not offered here: "-" is taken as the name of a file, and a missing one
    // gives a usage error.
    auto text = speechText(f->text, f->input_file, /*allow_stdin=*/false);
    if (!text) return Usage(io, text.error().message());
    // Blank text counts as missing, but the text that is sent keeps its surrounding blanks and
    // line ends, since only the test ignores them.
    if (f->model.empty() || base::IsBlank(*text)) return Usage(io, "--model and --text or --input-file are required");
    return callAndPrint(*io, "audio.speech",
                        base::OrderedJson{{"model", f->model},
                                          {"input", *text},
                                          {"voice", f->voice},
                                          {"language", f->language},
                                          {"speed", f->speed},
                                          {"ref_audio", f->reference_audio},
                                          {"ref_text", f->reference_text},
                                          {"stream", f->stream},
                                          {"async", f->async}},
                        f->output);
  });
  Text(*leaf, "--model", f->model, "TTS model name");
  Text(*leaf, "--text", f->text, "text to synthesize");
  Text(*leaf, "--input-file", f->input_file, "UTF-8 text file");
  Text(*leaf, "--voice", f->voice, "voice or speaker");
  Text(*leaf, "--language", f->language, "language hint");
  // Without the flag the speed goes out as 0, because the request includes the key every time.
  leaf->add_option("--speed", f->speed, "speech speed");
  Text(*leaf, "--reference-audio", f->reference_audio, "reference audio");
  Text(*leaf, "--reference-text", f->reference_text, "reference transcript");
  leaf->add_flag("--stream", f->stream, "stream TTS audio");
  Text(*leaf, "--output", f->output, "copy generated artifact to this path");
  leaf->add_flag("--async", f->async, kAsyncHelp);
}

void newAudioMusicCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string model, prompt, lyrics, audio, output;
    double duration = 0;
    std::int64_t seed = 0;
    std::int64_t steps = 0;
    double guidance_scale = 0;
    bool async = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "music", [io, f]() -> base::Status {
    if (f->model.empty() || f->prompt.empty()) return Usage(io, "--model and --prompt are required");
    // These keys are always sent, so a duration that was not given arrives as 0. The three tuning
    // values below are treated differently.
    base::OrderedJson input{{"model", f->model},
                            {"prompt", f->prompt},
                            {"lyrics", f->lyrics},
                            {"audio", f->audio},
                            {"duration", f->duration}};
    // Zero stands for "not given" in seed, steps and guidance_scale, and the key is then left out.
    // An explicit --seed 0 therefore sends the same request as no --seed, while --seed 7 adds
    // "seed": 7.
    if (f->seed != 0) input["seed"] = f->seed;
    if (f->steps != 0) input["steps"] = f->steps;
    if (f->guidance_scale != 0) input["guidance_scale"] = f->guidance_scale;
    input["async"] = f->async;
    return callAndPrint(*io, "audio.music", input, f->output);
  });
  Text(*leaf, "--model", f->model, "music model name");
  Text(*leaf, "--prompt", f->prompt, "music prompt");
  Text(*leaf, "--lyrics", f->lyrics, "lyrics");
  Text(*leaf, "--audio", f->audio, "audio conditioning input");
  leaf->add_option("--duration", f->duration, "duration in seconds");
  leaf->add_option("--seed", f->seed, "random seed");
  leaf->add_option("--steps", f->steps, "sampling steps");
  leaf->add_option("--guidance-scale", f->guidance_scale, "guidance scale");
  Text(*leaf, "--output", f->output, "copy generated artifact to this path");
  leaf->add_flag("--async", f->async, kAsyncHelp);
}

void newScreenshotCommand(CLI::App& area, const IO& io) {
  struct Flags {
    std::string scope, file_name, output;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, "capture", [io, f]() -> base::Status {
    // The scope is passed on as typed; whether it is one of the two values named in the help is
    // not checked here.
    base::OrderedJson input{{"scope", f->scope}, {"file_name", f->file_name}};
    if (std::string thread = workThreadIDFromEnv(); !thread.empty()) input["work_thread_id"] = thread;
    return callAndPrint(*io, "screenshot.capture", input, f->output);
  });
  Text(*leaf, "--scope", f->scope, "capture scope: virtual or primary", "virtual");
  Text(*leaf, "--file-name", f->file_name, "desired artifact filename");
  Text(*leaf, "--output", f->output, "copy the captured screenshot to this path");
}

}  // namespace

// Shared by three areas, which differ only in kind. kind is captured by value because the callback
// runs long after this call has returned. An empty kind means the area has no single operation to
// name.
void newOperationStatusCommand(CLI::App& area, const IO& io, const std::string& name, std::string kind) {
  struct Flags {
    std::string id;
    bool wait = false;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* leaf = Leaf(area, name, [io, f, kind]() -> base::Status {
    const std::string id = base::TrimmedCopy(f->id);
    if (id.empty()) return Usage(io, "--id is required");
    // Waiting always names the kind, also when it is empty.
    if (f->wait) return runStatusWait(*io, id, kind);
    base::OrderedJson input{{"id", id}};
    // A plain status request leaves an empty kind out, so for the audio area only the id is sent.
    if (!kind.empty()) input["kind"] = kind;
    return callAndPrint(*io, "operations.status", input);
  });
  Text(*leaf, "--id", f->id, "operation id returned by an async skill command");
  leaf->add_flag("--wait", f->wait, "wait for the operation to finish and print final status");
}

void AddImageArea(CLI::App& skill, const IO& io) {
  CLI::App* image = Area(skill, "image", "Generate images through Brindell");
  newImageCommand(*image, io);
  // The kind ties this status command to image.generate; setting the wallpaper has no --async and
  // so no operation to ask about.
  newOperationStatusCommand(*image, io, "status", std::string(kOperationImageGenerate));
  newSetWallpaperCommand(*image, io);
}

void AddSpeechArea(CLI::App& skill, const IO& io) {
  CLI::App* speech = Area(skill, "speech", "Synthesize speech through Brindell");
  newSpeechCommand(*speech, io);
  newOperationStatusCommand(*speech, io, "status", std::string(kOperationSpeechSynthesize));
}

void AddAudioArea(CLI::App& skill, const IO& io) {
  CLI::App* audio = Area(skill, "audio", "Transcribe, synthesize speech, and generate music through Brindell");
  newAudioTranscribeCommand(*audio, io);
  newAudioTranscribeStreamCommand(*audio, io);
  newAudioSpeechCommand(*audio, io);
  newAudioMusicCommand(*audio, io);
  // Kind is empty because several different operations of this area can run in the background, and
  // the id alone has to tell them apart.
  newOperationStatusCommand(*audio, io, "status", "");
}

void AddScreenshotArea(CLI::App& skill, const IO& io) {
  CLI::App* screenshot = Area(skill, "screenshot", "Capture screenshots through the operating system");
  newScreenshotCommand(*screenshot, io);
}

}  // namespace brindell::skillcontrol::tree
