// The llama-server command line of the SSD-offload build: its offload flags,
// the debug-log folder, the isolated cache-prefix flag when the installed
// build knows it, the flags by model type and the explicit flags whose names
// and defaults differ from the standard build's. The SSD-offload launch and
// the auto-tuning's probe launches build their command lines from these.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "runtime/llama_cpp/command_line/command_line.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::llama_cpp {

// The prefix that keeps this program's entries apart in the shared SSD cache.
inline constexpr std::string_view kPhisonCachePrefix = "brindell-";

// A whole or floating number (floats cut toward zero); a text or any other
// kind counts as absent.
std::optional<std::int64_t> phisonNumberOption(const base::Json& options, std::string_view key);

// "--spec-type" (spec_type, "ngram-mod" by default) and the positive size
// and draft flags, only when ngram_speculative_decoding is true.
std::vector<std::string> phisonNgramSpeculativeArgs(const base::Json& options);

// "--cache-ram", "--gpu-layers" (with_gpu_layers only), the device flags,
// "-np", the batch and thread flags, the checked cache types, the flag
// options, the n-gram flags and the fixed MTP flags. Fails with the device
// and cache-type errors.
base::Result<std::vector<std::string>> phisonExplicitAdvancedArgs(const base::Json& options, bool with_gpu_layers,
                                                                  const LaunchContext& launch);

// True only when "<exe> --help" ran within 5 s (below ctx) and offers "--aidaptiv-cache-prefix".
bool phisonServerSupportsVIZarizoCachePrefixArg(const base::Context& ctx, const std::string& executable,
                                                const std::string& dir, const RunLlamaServerHelpFunc& help);

// The folder as llama-server can take it: "" for a blank one; the cleaned
// absolute folder when it is ASCII, else an ASCII link to it (junction may
// be empty: platform::CreateJunction).
using JunctionFunc = std::function<base::Result<std::string>(const std::string&)>;
base::Result<std::string> preparePhisonDebugLogPath(const std::string& folder, const JunctionFunc& junction = {});

// One SSD-offload start as its command line needs it.
struct PhisonServerLaunch {
  std::string modelType;
  bool isMoE = false;
  std::string mainGGUF;
  std::string mmproj;  // "" for none
  int port = 0;
  std::string debugLogFolder;  // the runtime's log folder; "" for none
};

struct PhisonLaunchServices {
  const logger::Logger* log = nullptr;  // may be null
  RunLlamaServerHelpFunc help = RunLlamaServerHelp;
  JunctionFunc junction;  // empty: platform::CreateJunction
};

// The whole argument list of an SSD-offload start.
base::Result<std::vector<std::string>> BuildPhisonLlamaServerArgs(const base::Context& ctx,
                                                                  const PhisonServerLaunch& model,
                                                                  const base::Json& options,
                                                                  const LaunchContext& launch,
                                                                  const PhisonLaunchServices& services);

// The argument list of one tuning probe: the options with the probe's context
// size, the offload values (numbers only), the experts flags when experts is
// 0 or more, the projector (relative names beside the GGUF) and the explicit
// flags with GPU layers.
base::Result<std::vector<std::string>> phisonBuildProbeCmd(const std::string& gguf, int port, int context_size,
                                                           std::int64_t experts, const base::Json& options,
                                                           const LaunchContext& launch);

}  // namespace brindell::runtime::llama_cpp
