// The llama.cpp start options of one benchmark case: the model's parameters,
// the model's saved launch settings (else the benchmark's defaults), the
// case's context size and request settings, then the caller's shared
// parameters and per-variant overrides; and the freezing of
// what the runtime reports it launched with, so that a relaunch within the
// case runs the very same configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "service/modelbenchmark/records.h"

namespace brindell::service::modelbenchmark {

class Inference;

// Whether a caller may set key through shared parameters or variant
// overrides: the numeric and boolean llama.cpp start options only, so a
// benchmark configuration never points the server at files.
bool benchmarkParamKeyAllowed(std::string_view key);

base::Result<runtime::ModelStartOptions> buildBenchmarkStartOptions(const base::Context& ctx, Inference* inference,
                                                                    const std::string& variant_id,
                                                                    std::int64_t context_size,
                                                                    const runtime::ModelInfo& model,
                                                                    const RunConfig& config);
base::Json benchmarkBaseLaunchOptions(const std::string& variant_id, const runtime::ModelInfo& model);
void applyBenchmarkDefaultCacheTypes(base::Json& options, const std::string& recommended);
std::string recommendedBenchmarkKvQuant(Inference* inference, const std::string& variant_id,
                                        const runtime::ModelInfo& model);
std::string benchmarkRecommendedKvQuantForModel(const runtime::ModelInfo& model, const std::string& vendor);
bool benchmarkCacheQuantAllowedByList(const std::string& type, const base::Json* list);
void applyBenchmarkPhisonDefaults(base::Json& options, const std::string& variant_id,
                                  const runtime::ModelInfo& model);
void applyBenchmarkFixedLaunchDefaults(base::Json& options);
// The model's saved launch settings over options, but for the keys a case
// owns (context size, variant, type, stream, max_tokens) and scratch keys
// ("_"...); a kept value drops the benchmark's own "_auto" mark beside it.
void applyBenchmarkKeptLaunchOptions(base::Json& options, const base::Json& kept);
void applyBenchmarkContextAndRequestOptions(base::Json& options, std::int64_t context_size, const RunConfig& config);
base::Status fillBenchmarkModelLaunchOptions(base::Json* options, const runtime::ModelInfo& model);

// The default text form of a value: texts as they are, numbers in their
// shortest form, booleans as true or false; "" for null.
std::string benchmarkValueText(const base::Json& v);

bool benchmarkParamsAutoDetectionRequested(const runtime::ModelStartOptions& options, const std::string& variant_id);
// The frozen parameter map and the start options built from it.
base::Result<std::pair<AnyMap, runtime::ModelStartOptions>> freezeBenchmarkStartOptions(
    const runtime::ModelStartOptions& built, bool auto_detected, const runtime::ModelInfo& model,
    const runtime::ModelRuntimeInfo& launched);
// The value read as a decimal integer above 0, and whether it is one.
std::pair<std::int64_t, bool> positiveBenchmarkInt(const base::Json& v);

// The entries under "variants" in the runtime's Meta that are objects.
std::vector<base::Json> benchmarkVariantEntries(const base::Json& meta);

}  // namespace brindell::service::modelbenchmark
