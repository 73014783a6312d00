// PaddleOCRRuntime: the "paddleocr" runtime kind. Each started OCR model runs
// the package's PaddleOCR service (text detection and recognition models in
// ONNX form), a child of its own on the port the caller chose, supervised as
// the MinerU document services are; the runtime reads text with its boxes
// and scores from an image on a model's port. The inference manager builds
// it through PaddleOCRRuntimeBuilder.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"
#include "runtime/mineru/service_runtime.h"

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace brindell::runtime::paddleocr {

// The service's file in the runtime package.
inline constexpr std::string_view kPaddleOCRExecutable = "paddleocr-rust-onnx-service";
// The model's sub-folders when its parameters name none.
inline constexpr std::string_view kDefaultDetModelDir = "PP-OCRv5_server_det";
inline constexpr std::string_view kDefaultRecModelDir = "PP-OCRv5_server_rec";

// Time limits; the defaults are the production ones, tests shorten them.
struct PaddleOCRTimings {
  std::chrono::milliseconds ready_limit{90000};
  std::chrono::milliseconds ready_step{500};
  std::chrono::milliseconds probe_timeout{3000};
  std::chrono::milliseconds request_timeout{600000};
};

class PaddleOCRRuntime : public mineru::ServiceRuntime, public OCRServicer {
 public:
  explicit PaddleOCRRuntime(BaseRuntimeArgs args);

  // Checks the model (type "ocr", install state, folders, provider, files),
  // then launches its service on port and returns once "/healthz" answers;
  // concurrent starts of one model share one launch. A running model
  // succeeds at once.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;

  // Posts the image to the service's "/v1/ocr"; a non-2xx answer is
  // "paddleocr request failed (status N): <body>". Lines is never null.
  base::Result<OCRResult> Recognize(const base::Context& ctx, int port, const OCRParams& params) override;

  void SetTimings(PaddleOCRTimings timings);

 private:
  PaddleOCRTimings timings();

  std::mutex timings_mu_;  // guards timings_
  PaddleOCRTimings timings_;
};

RuntimeBuilder PaddleOCRRuntimeBuilder();

// The folder a model parameter names (fallback when blank), taken relative
// to model_dir whatever it looks like, with either slash as separator;
// nullopt when it climbs out of model_dir.
std::optional<std::string> paddleOCRModelDir(const std::string& model_dir, const base::Json& params,
                                             std::string_view key, std::string_view fallback);

// The service's answer as the result: "box_points" when not empty, else "box".
base::Result<OCRResult> decodePaddleOCRAnswer(std::string_view body);

}  // namespace brindell::runtime::paddleocr
