/*
 * Puts together a table from runtime kind name to builder, and default services for the runtimes,
 * and places both into a ManagerOptions. WithProgramKinds is the entry that joins the two: it
 * stores a callback that calls DefaultRuntimeBuilders later, and passes the runtime deps through
 * WithProgramServices at once. The functions take their argument by value and return the changed
 * copy, so they keep no state of their own between calls.
 */
#include "manager/kinds/kinds.h"

#include "aicache/ada_service.h"
#include "aicache/machine.h"
#include "logger/setup/setup.h"

#include "runtime/audio_cpp/runtime.h"
#include "runtime/brindell_npu_runtime/runtime.h"
#include "runtime/comfyui/runtime.h"
#include "runtime/edge_tts/runtime.h"
#include "runtime/funasr_native/runtime.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/mineru/runtime.h"
#include "runtime/openai_compatible/runtime.h"
#include "runtime/ov_qwen_omni/runtime.h"
#include "runtime/paddleocr/runtime.h"
#include "runtime/qwen_voice_ov/runtime.h"
#include "runtime/sd_cpp/runtime.h"
#include "runtime/sherpa_onnx/runtime.h"
#include "runtime/whisper_cpp/runtime.h"
#include "runtime/zimage/runtime.h"

namespace brindell::manager {

runtime::RuntimeBuilders DefaultRuntimeBuilders(runtime::free_cloud::BrindellFreeSettings free_cloud) {
  runtime::RuntimeBuilders b;
  b[std::string(runtime::kNameLlamaCpp)] = runtime::llama_cpp::LlamaCppRuntimeBuilder();
  b[std::string(runtime::kNameBrindellNPURuntime)] = runtime::brindell_npu_runtime::BrindellNPURuntimeBuilder();
  b[std::string(runtime::kNameOpenAICompatible)] = runtime::openai_compatible::OpenAICompatibleRuntimeBuilder();
  // The one builder here that takes settings; they are moved in, so free_cloud must not be read
  // after this line.
  b[std::string(runtime::kNameBrindellFree)] = runtime::free_cloud::BrindellFreeRuntimeBuilder(std::move(free_cloud));
  b[std::string(runtime::kNameSDCpp)] = runtime::sd_cpp::SDCppRuntimeBuilder();
  b[std::string(runtime::kNameZImageOv)] = runtime::zimage::ZImageRuntimeBuilder();
  b[std::string(runtime::kNameWhisperCpp)] = runtime::whisper_cpp::WhisperCppRuntimeBuilder();
  b[std::string(runtime::kNameAudioCpp)] = runtime::audio_cpp::AudioCppRuntimeBuilder();
  b[std::string(runtime::kNameFunAsrNative)] = runtime::funasr_native::FunAsrNativeRuntimeBuilder();
  b[std::string(runtime::kNameEdgeTTS)] = runtime::edge_tts::EdgeTTSRuntimeBuilder();
  b[std::string(runtime::kNameOVQwenOmni)] = runtime::ov_qwen_omni::OVQwenOmniRuntimeBuilder();
  b[std::string(runtime::kNameQwenVoiceOv)] = runtime::qwen_voice_ov::QwenVoiceOvRuntimeBuilder();
  b[std::string(runtime::kNameSherpaOnnx)] = runtime::sherpa_onnx::SherpaOnnxRuntimeBuilder();
  b[std::string(runtime::kNameMinerU)] = runtime::mineru::MinerURuntimeBuilder();
  b[std::string(runtime::kNamePaddleOCR)] = runtime::paddleocr::PaddleOCRRuntimeBuilder();
  b[std::string(runtime::kNameComfyUI)] = runtime::comfyui::ComfyUIRuntimeBuilder();
  return b;
}

runtime::RuntimeDeps WithProgramServices(runtime::RuntimeDeps deps) {
  // Only an empty slot is filled, so a logger factory the caller has set wins over this one.
  if (!deps.new_runtime_logger) deps.new_runtime_logger = logger::NewRuntimeFileLogger;
  if (!deps.ensure_phison_ada_service) {
    deps.ensure_phison_ada_service = [](const base::Context& ctx, const std::string& self_exe,
                                        const std::string& install_dir) {
      return aicache::RunPhisonAdaServiceEnsure(*aicache::DefaultMachine(), ctx, self_exe, install_dir);
    };
  }
  return deps;
}

ManagerOptions WithProgramKinds(ManagerOptions options) {
  // The callback captures nothing and reads the keyring and base URL from the options it is called
  // with, so values set after WithProgramKinds returns still count. The assignment is
  // unconditional: builders already in options are replaced, unlike the services below.
  options.runtime_builders = [](const ManagerOptions& o) {
    return DefaultRuntimeBuilders(runtime::free_cloud::BrindellFreeSettingsFromKeyring(o.keyring, o.free_cloud_base_url));
  };
  options.runtime_deps = WithProgramServices(std::move(options.runtime_deps));
  return options;
}

}  // namespace brindell::manager
