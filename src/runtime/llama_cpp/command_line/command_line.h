// The llama-server command line of a model start: every start option that
// has a flag, in a fixed order, plus the option rules that go with it (the
// values forced for MTP speculative decoding, the output length taken from
// the model's manifest, and the native GPU-layer choice of builds whose help
// text offers it). The model start, the GPU-layer probe and the hardware
// adapted options build their command lines from these.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "runtime/contract/probes.h"
#include "runtime/contract/types.h"
#include "runtime/llama_cpp/command_line/gpu_devices.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::llama_cpp {

// The installed build a launch uses.
struct LaunchContext {
  std::string variantID;  // normalised: "standard", "zezadi-zevevev", ...
  std::string version;
  std::string installPath;  // the folder holding llama-server
  std::vector<std::string> cacheTypes;  // KV-cache types the build accepts; empty for all
  bool isPhison = false;
};

// The window over which a start looks at how busy the processors are.
inline constexpr std::chrono::milliseconds kFreeProcessorsWindow{200};
// The free processors of this process's processor set over
// kFreeProcessorsWindow (platform::MeasureFreeProcessors): the default of
// LaunchServices::free_processors.
std::optional<double> measureFreeProcessorsForLaunch();

// What a launch asks of the machine while it builds its command line.
struct LaunchServices {
  const logger::Logger* log = nullptr;  // may be null: nothing is logged
  // "<exe> --help" (the runtime's replaceable help runner by default).
  RunLlamaServerHelpFunc help = RunLlamaServerHelp;
  // "llama-server --list-devices" of an install folder.
  DeviceLister list_devices = listLlamaCppDeviceIDsFromInstall;
  // The processors the program may run on when it may not use all the
  // machine's, 0 when it may; empty: the machine is not asked.
  std::function<int()> processor_limit;
  // The machine's online processors, the most threads a start may ask for
  // when there is no processor limit; empty: the machine is asked.
  std::function<int()> online_processors;
  // How many of the processors this program may use are free now (their
  // idle shares over a short window, summed), for a start whose options set
  // no thread count; empty, or no answer: all of them are taken as free.
  std::function<std::optional<double>()> free_processors = measureFreeProcessorsForLaunch;
};

// The largest context, batch and layer counts a start may ask for: past the
// longest trained contexts, and past any model's layer count ("all layers").
inline constexpr std::int64_t kMaxLlamaCppContextSize = std::int64_t{1} << 24;
inline constexpr std::int64_t kMaxLlamaCppBatchSize = std::int64_t{1} << 20;
inline constexpr std::int64_t kMaxLlamaCppGPULayers = 100000;
inline constexpr std::int64_t kMaxLlamaCppParallel = 256;
// llama-server reads its whole numbers as int: one past this ends it before
// it is ready.
inline constexpr std::int64_t kMaxLlamaCppInt = 2147483647;
// The engine's own range of its n-gram lengths and draft sizes.
inline constexpr std::int64_t kMaxLlamaCppNgram = 1024;
// The draft length of MTP speculative decoding.
inline constexpr std::int64_t kMaxLlamaCppMTPDraft = 16;
// The SSD-cache build's cache and offload sizes, in GB: past any disk's or
// memory's size.
inline constexpr std::int64_t kMaxPhisonCacheGB = std::int64_t{1} << 16;

// The refusal of the first start option out of its range (CheckOptionBounds),
// both builds alike:
// - threads and threads_batch 1..usable_processors, context_size
//   1..kMaxLlamaCppContextSize, batch_size and ubatch_size
//   1..kMaxLlamaCppBatchSize, gpu_layers -1 (the engine's own choice)..
//   kMaxLlamaCppGPULayers, parallel 1..kMaxLlamaCppParallel;
// - max_tokens -1..kMaxLlamaCppInt, top_k 0..kMaxLlamaCppInt, cache_ram -1
//   (no limit)..kMaxLlamaCppInt MiB, cache_reuse 0..kMaxLlamaCppContextSize;
// - spec_ngram_size_n, draft_min, draft_max, dflash_draft_min and
//   dflash_draft_max 0 (the engine's default)..kMaxLlamaCppNgram,
//   dflash_gpu_layers 0..kMaxLlamaCppGPULayers, mtp_draft_max
//   1..kMaxLlamaCppMTPDraft;
// - ssd_kv_offload_gb -1 (the build's own choice)..kMaxPhisonCacheGB,
//   dram_kv_offload_gb, vram_experts_cached_gb and dram_experts_cached_gb
//   0..kMaxPhisonCacheGB, floats cut as that build's command line reads them;
// - the sampling weights: temperature and repeat_penalty 0..100, top_p and
//   min_p 0..1, presence_penalty and frequency_penalty -2..2.
base::Status checkLlamaCppOptionBounds(const base::Json& options, int usable_processors);
// The most threads a launch with these services may ask for: the processor
// limit, else the machine's online processors.
int llamaCppUsableProcessors(const LaunchServices& services);
// The machine as a start whose options set no thread count finds it.
struct LlamaCppThreadMachine {
  int usable = 1;  // the processors this program may use (llamaCppUsableProcessors)
  // Of them, how many are free now; empty: all of them.
  std::optional<double> free;
  // The size of the model's main file in bytes; 0 when it is not known.
  std::uint64_t model_bytes = 0;
};
struct LlamaCppThreadCounts {
  int threads = 1;        // "--threads": generation
  int threads_batch = 1;  // "--threads-batch": the prompt
};
// The thread counts of a start whose options set none, the prompt's the
// same as generation's. llama.cpp's threads wait for each other at every
// step of a token, spinning: one that loses its processor to other work
// stalls them all, so a pool larger than the free processors runs tens of
// times slower than a small one. The pool is three quarters of the free
// processors (rounded down; the rest is slack for the load's own swings and
// for this program), at least one per six usable processors (the share the
// kernel gives a session beside other work) and one, at most the usable
// ones less one above four, and at most one per kLlamaCppBytesPerThread of
// the model's file. The figures behind it are in docs/PERFORMANCE.md
// ("llama.cpp threads").
LlamaCppThreadCounts llamaCppDefaultThreads(const LlamaCppThreadMachine& machine);
inline constexpr std::uint64_t kLlamaCppBytesPerThread = std::uint64_t{32} << 20;

// Rows 1-7: "--temp", "--top-p", "--top-k" (0 or more), "--repeat-penalty",
// "--min-p", "--presence-penalty", "--frequency-penalty", each when set.
std::vector<std::string> llamaCppSamplingArgs(const base::Json& options);
// "--n-predict" and max_tokens when it is above 0.
std::vector<std::string> llamaCppMaxTokensArgs(const base::Json& options);
// "--reasoning" "on"/"off" from the first of enable_thinking and
// enable_think that reads as a flag (BoolFromAny).
std::vector<std::string> llamaCppReasoningArgs(const base::Json& options);

// Sets max_tokens of options to the shorter of its own value and the model's
// whole "max_tokens" parameter, each counted only when it is 1..kMaxLlamaCppInt,
// or to the one of them that is; removes it when neither is. It becomes
// "--n-predict", llama-server's limit of requests that set none. A null
// options value becomes an object.
void applyLlamaCppManifestMaxTokens(base::Json& options, const ModelInfo& model);

// Rows 10-24: "--cache-ram" (always; 8192 by default and below -1), "--no-mmap",
// the device flags, the n-gram flags, "-np" (always; 1 by default), "-ngl",
// "--batch-size", "--ubatch-size", "--threads", "--threads-batch",
// "--cache-type-k", "--cache-type-v", "--cont-batching", "--no-kv-offload",
// "--cache-reuse" (256 by default, left out unless above 0). Fails only on
// the device flags' errors.
base::Result<std::vector<std::string>> llamaCppAdvancedArgs(const base::Json& options);

// llamaCppAdvancedArgs of a real launch: placeholder devices resolved
// against the install folder (kept on failure, with a warning), no "-ngl"
// when gpu_layers was filled automatically and the build chooses its layer
// count itself, and, when options set no thread count, "--threads" (and
// "--threads-batch" unless options set it) at llamaCppDefaultThreads of the
// processors this program may use, the free ones among them
// (services.free_processors) and the size of model_file ("": not known):
// llama-server sizes its pool by the machine's cores, not by the ones a
// cpuset or taskset leaves it nor by the ones other work leaves free, and
// its threads then wait on each other. options is never changed. Fails first
// with checkLlamaCppOptionBounds.
base::Result<std::vector<std::string>> llamaCppAdvancedArgsForLaunch(const base::Context& ctx,
                                                                     const base::Json& options,
                                                                     const LaunchContext& launch,
                                                                     const LaunchServices& services,
                                                                     const std::string& model_file = "");

// True iff the launch is of the standard build and its help text offers
// the automatic GPU-layer count. Runs the help runner once per call.
bool supportsNativeGPULayersAuto(const base::Context& ctx, const LaunchContext& launch,
                                 const LaunchServices& services);
// True iff the lower-cased help holds "auto", "all" and one of
// "--n-gpu-layers", "--gpu-layers", "-ngl".
bool llamaCppHelpSupportsNativeGPULayersAuto(std::string_view help);

// "--spec-type" (spec_type, "ngram-mod" by default) and the type's size flags.
std::vector<std::string> llamaCppNgramSpeculativeArgs(const base::Json& options);

// The draft-model flags when enable_dflash is true: "INVALID_OPTIONS" when the
// model does not support it or names no draft file, "MODEL_FILE_MISSING" when
// the draft file is not in model_dir.
base::Result<std::vector<std::string>> llamaCppDFlashArgs(std::string_view model_dir, const base::Json& options);

// mtp_draft_max when it is 1..kMaxLlamaCppMTPDraft, else 2.
std::int64_t llamaCppMTPDraftMax(const base::Json& options);
// Forces the options of an MTP start in place (nothing for a non-object):
// context 256144 and gpu_layers 99 unless set (marked "_auto"), parallel 1,
// no n-gram or draft-model decoding, the draft length, and the n-gram keys removed.
void applyMTPForcedLaunchOptions(base::Json& options);
// "-fa" "on" "--spec-type" "draft-mtp" "--spec-draft-n-max" <draft length>.
std::vector<std::string> llamaCppMTPFixedArgs(const base::Json& options);

// One model start as the command line needs it.
struct LlamaServerLaunch {
  std::string modelName;
  std::string modelType;  // "text-generation", "multimodal", "embedding", "reranking", ...
  std::string mainGGUF;
  std::string mmproj;    // the projector of a multimodal model; "" for none
  std::string modelDir;  // where a draft model is looked for
  int port = 0;
  bool mtp = false;  // MTP speculative decoding is on for this start
};

struct LlamaServerCommandLine {
  std::vector<std::string> args;  // after the executable
  int contextSize = 0;  // context_size as a decimal whole number; 0 when it is none
};

// The whole argument list of a start, on options already prepared by the
// start (GPU settings, MTP forcing, cache types, max_tokens). Fails with the
// bounds' refusal and the errors of the advanced and draft-model flags.
base::Result<LlamaServerCommandLine> BuildLlamaServerArgs(const base::Context& ctx, const LlamaServerLaunch& model,
                                                          const base::Json& options, const LaunchContext& launch,
                                                          const LaunchServices& services);

}  // namespace brindell::runtime::llama_cpp
