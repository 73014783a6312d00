// MinerURuntime: the "mineru" runtime kind. Each started document model runs
// the package's MinerU document service, a child of its own on the port the
// caller chose; a start is held back by the model's required service
// version both before the launch (the installed version) and while waiting
// for readiness (the version the service reports). The runtime answers
// whole and streamed document parses on a model's port. The inference
// manager builds it through MinerURuntimeBuilder.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/mineru/service_runtime.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace brindell::runtime::mineru {

// The service's file in the runtime package.
inline constexpr std::string_view kMinerUExecutable = "brindell-mineru";

// The model files a start requires, relative to the model folder, in the
// order they are looked for.
inline constexpr std::array<std::string_view, 7> kMinerURequiredFiles = {
    "onnx/pp_doclayout_v2.onnx",         "onnx/ch_PP-OCRv6_small_det_infer.onnx",
    "onnx/ch_PP-OCRv6_small_rec_infer.onnx", "onnx/ppocrv6_dict.txt",
    "onnx/unimernet_encoder.onnx",       "onnx/unimernet_decoder_step.onnx",
    "MFR/unimernet_hf_small_2503/tokenizer.json",
};

// Time limits; the defaults are the production ones, tests shorten them.
struct MinerUTimings {
  std::chrono::milliseconds ready_limit{120000};
  std::chrono::milliseconds ready_step{500};
  std::chrono::milliseconds probe_timeout{3000};
  std::chrono::milliseconds parse_timeout{1800000};
};

class MinerURuntime : public ServiceRuntime, public DocumentServicer, public DocumentStreamServicer {
 public:
  explicit MinerURuntime(BaseRuntimeArgs args);

  // Checks the model (type, install state, version, files, provider), then
  // launches its service on port and returns once it is ready; concurrent
  // starts of one model share one launch. A running model succeeds at once
  // (after the checks) without applying the new options.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;

  base::Result<DocumentParseResult> ParseDocument(const base::Context& ctx, int port,
                                                  const DocumentParseParams& params) override;
  base::Result<DocumentParseResult> ParseDocumentStream(const base::Context& ctx, int port,
                                                        const DocumentParseParams& params,
                                                        const DocumentParseStreamHandlers& handlers) override;

  void SetTimings(MinerUTimings timings);

 private:
  MinerUTimings timings();
  base::Result<ServiceLaunch> launch(const base::Context& ctx, const ModelInfo& model, int port,
                                     const RuntimeInfo& info, const std::string& required);
  // The error of a launch that did not come up, as the model's start reports it.
  base::Error launchFailure(const base::Error& err, const ModelInfo& model, const RuntimeInfo& info,
                            const std::string& required, const std::optional<base::Error>& last_error);

  std::mutex timings_mu_;  // guards timings_
  MinerUTimings timings_;
};

RuntimeBuilder MinerURuntimeBuilder();

}  // namespace brindell::runtime::mineru
